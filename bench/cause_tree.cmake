# The cause search over a tree of libraries: dll.dll and 199 more over 6
# levels, each importing up to three of the next level (library n imports
# 3n+1, 3n+2 and 3n+3, while there are), and the last one a library that
# is nowhere: cause_tree/dll.dll and cause_tree/tree<n>.dll. Each is a copy
# of one small library with import descriptors added by the tests' host
# program pe_patch. Beside them, the reference: cause_tree_loads, which only
# loads dll.dll twice, as the two routes do (bench/cause_tree.sh runs both).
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

find_program(CAUSE_TREE_HOST_CC NAMES cc gcc clang REQUIRED)
set(cause_tree_patch ${CMAKE_CURRENT_BINARY_DIR}/cause_tree_pe_patch)
add_custom_command(OUTPUT ${cause_tree_patch}
  COMMAND ${CAUSE_TREE_HOST_CC} -O1 -o ${cause_tree_patch}
          ${PROJECT_SOURCE_DIR}/tests/fixtures/pe_patch.c
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/pe_patch.c VERBATIM)

# Exports getB and setB; imports only KERNEL32 and msvcrt.
add_library(cause_tree_base SHARED ${PROJECT_SOURCE_DIR}/tests/fixtures/causes_lib.c)
target_compile_definitions(cause_tree_base PRIVATE ROOT EXPORT=getB)
target_link_options(cause_tree_base PRIVATE -static -s)
set_target_properties(cause_tree_base PROPERTIES PREFIX "" OUTPUT_NAME tree_base
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cause_tree_lib)

set(cause_tree_dir ${CMAKE_BINARY_DIR}/cause_tree)
add_custom_command(OUTPUT ${cause_tree_dir}/dll.dll
  COMMAND ${CMAKE_COMMAND} -DPE_PATCH=${cause_tree_patch} -DBASE=$<TARGET_FILE:cause_tree_base>
          -DTREE=${cause_tree_dir} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${cause_tree_patch} cause_tree_base ${CMAKE_CURRENT_LIST_FILE} VERBATIM)
add_custom_target(cause_tree ALL DEPENDS ${cause_tree_dir}/dll.dll)

add_executable(cause_tree_loads cause_tree_loads.c)
target_link_options(cause_tree_loads PRIVATE -static -s)
