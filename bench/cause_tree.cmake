# The cause search over a tree of libraries: dll.dll and 199 more over 6
# levels, each importing up to three of the next level (library n imports
# 3n+1, 3n+2 and 3n+3, while there are), and the last one a library that
# is nowhere: causes/tree/dll.dll and causes/tree/tree<n>.dll. Each is a
# copy of one small library with import descriptors added by the tests' host
# program pe_patch. bench/cause_search.sh runs it as the kind "tree".
#
# Included from bench/CMakeLists.txt. Run as a script (-DTREE=dir), it lays
# the tree out: cmake -DPE_PATCH=... -DBASE=... -DTREE=... -P cause_tree.cmake
set(CAUSE_TREE_SIZE 200)

if(CMAKE_SCRIPT_MODE_FILE)
  math(EXPR last "${CAUSE_TREE_SIZE} - 1")
  file(MAKE_DIRECTORY ${TREE})
  foreach(n RANGE ${last})
    set(file ${TREE}/tree${n}.dll)
    if(n EQUAL 0)
      set(file ${TREE}/dll.dll)
    endif()
    set(groups "")
    foreach(k 1 2 3)
      math(EXPR child "3 * ${n} + ${k}")
      if(child LESS CAUSE_TREE_SIZE)
        list(APPEND groups thunk 1 "tree${child}.dll%.0d")
      endif()
    endforeach()
    if(n EQUAL last)
      list(APPEND groups thunk 1 "tree_missing.dll%.0d")
    endif()
    if(groups)
      execute_process(COMMAND ${PE_PATCH} imports ${BASE} ${file} ${groups} RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "pe_patch failed for ${file}")
      endif()
    else()
      file(COPY_FILE ${BASE} ${file})
    endif()
  endforeach()
  return()
endif()

# Exports getB and setB; imports only KERNEL32 and msvcrt. pe_patch and
# ${causes} are bench/CMakeLists.txt's.
add_library(cause_tree_base SHARED ${PROJECT_SOURCE_DIR}/tests/fixtures/causes_lib.c)
target_compile_definitions(cause_tree_base PRIVATE ROOT EXPORT=getB)
target_link_options(cause_tree_base PRIVATE -static -s)
set_target_properties(cause_tree_base PROPERTIES PREFIX "" OUTPUT_NAME tree_base
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cause_tree_lib)

set(cause_tree_dir ${causes}/tree)
add_custom_command(OUTPUT ${cause_tree_dir}/dll.dll
  COMMAND ${CMAKE_COMMAND} -DPE_PATCH=${pe_patch} -DBASE=$<TARGET_FILE:cause_tree_base>
          -DTREE=${cause_tree_dir} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${pe_patch} cause_tree_base ${CMAKE_CURRENT_LIST_FILE} VERBATIM)
add_custom_target(causes_tree ALL DEPENDS ${cause_tree_dir}/dll.dll)
