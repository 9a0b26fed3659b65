# The cause search to the root: libraries that do not load because of a
# library they need, at any depth (one missing, one of the other
# architecture, one whose DllMain fails or raises, a runtime library that is
# not there), and the search itself in cycles. Each case is a directory
# fixtures/causes_<case>/ with dll.dll and the libraries the loader finds
# beside it. A library that no file of the build provides, or that must be
# imported for what its file does not hold, comes as an import library made
# from tests/fixtures/causes_<name>.def.
set(CAUSES_LIBS ${CMAKE_BINARY_DIR}/fixtures/_causes)
# b.dll where its DllMain raises: at a fixed base of its own, so that the
# test knows where the exception's module lay.
if(DLLCHECK_BITS EQUAL 64)
  set(CAUSES_B_BASE 0x1A0000000)
else()
  set(CAUSES_B_BASE 0x30000000)
endif()

foreach(def a b b_self c z libstdcxx libgcc winpthread vcruntime_debug msvcp_debug ucrt_debug)
  set(out ${CAUSES_LIBS}/libcauses_${def}.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CAUSES_LIBS}
    COMMAND ${CMAKE_DLLTOOL} -d ${F}/causes_${def}.def -l ${out}
    DEPENDS ${F}/causes_${def}.def VERBATIM)
  add_custom_target(causes_def_${def} DEPENDS ${out})
endforeach()

# Import libraries of libraries that no file of the build provides, each
# exporting one procedure: causes_gen_<name>.def, written here.
function(causes_generated_def name library procedure)
  set(def ${CAUSES_LIBS}/causes_gen_${name}.def)
  file(WRITE ${def} "LIBRARY ${library}\nEXPORTS\n    ${procedure}\n")
  set(out ${CAUSES_LIBS}/libcauses_gen_${name}.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_DLLTOOL} -d ${def} -l ${out} DEPENDS ${def} VERBATIM)
  add_custom_target(causes_def_gen_${name} DEPENDS ${out})
endfunction()

# Links `target` with each item: def:<name> (the import library of
# causes_<name>.def) or a library target.
function(causes_link target)
  foreach(item ${ARGN})
    if(item MATCHES "^def:(.*)")
      target_link_libraries(${target} PRIVATE ${CAUSES_LIBS}/libcauses_${CMAKE_MATCH_1}.a)
      add_dependencies(${target} causes_def_${CMAKE_MATCH_1})
    else()
      target_link_libraries(${target} PRIVATE ${item})
    endif()
  endforeach()
endfunction()

# "X(aB)X(bB)": the procedures a causes_lib.c library calls.
function(causes_calls out)
  set(text "")
  foreach(call ${ARGN})
    string(APPEND text "X(${call})")
  endforeach()
  set(${out} "IMPORTS=${text}" PARENT_SCOPE)
endfunction()

# dll.dll of case causes_<case>, calling CALLS from what LINK names.
function(causes_root case)
  cmake_parse_arguments(arg "" "" "CALLS;LINK;DEFINES" ${ARGN})
  causes_calls(imports ${arg_CALLS})
  add_fixture(causes_${case} ${F}/causes_lib.c DEFINES ROOT EXPORT=getB ${imports} ${arg_DEFINES})
  causes_link(fixture_causes_${case} ${arg_LINK})
endfunction()

# <name>.dll beside that dll.dll, exporting <name>B or EXPORT (target
# causes_<case>_<name>).
function(causes_library case name)
  cmake_parse_arguments(arg "" "EXPORT" "CALLS;LINK;DEFINES;SOURCES;OPTIONS" ${ARGN})
  set(target causes_${case}_${name})
  if(NOT arg_EXPORT)
    set(arg_EXPORT ${name}B)
  endif()
  causes_calls(imports ${arg_CALLS})
  add_library(${target} SHARED ${F}/causes_lib.c ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/causes_${case}
    ARCHIVE_OUTPUT_DIRECTORY ${CAUSES_LIBS}/${target})
  target_compile_definitions(${target} PRIVATE EXPORT=${arg_EXPORT} ${imports} ${arg_DEFINES})
  target_link_options(${target} PRIVATE -static ${arg_OPTIONS})
  causes_link(${target} ${arg_LINK})
  add_dependencies(fixtures ${target})
endfunction()

# b.dll of the other architecture beside the dll.dll of case causes_<case>.
function(causes_foreign case)
  set(out ${CMAKE_BINARY_DIR}/fixtures/causes_${case}/b.dll)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures/causes_${case}
    COMMAND ${DLLCHECK_FOREIGN_CC} -shared -static -DEXPORT=bB -o ${out} ${F}/causes_lib.c
    DEPENDS ${F}/causes_lib.c VERBATIM)
  add_custom_target(causes_${case}_b DEPENDS ${out})
  add_dependencies(fixtures causes_${case}_b)
endfunction()

# dll.dll -> a.dll -> b.dll -> c.dll, which is nowhere.
causes_library(chain b CALLS cB LINK def:c)
causes_library(chain a CALLS bB LINK causes_chain_b)
causes_root(chain CALLS aB LINK causes_chain_a)

# dll.dll -> a.dll <-> b.dll; b.dll imports itself as B.DLL, and z.dll, which is nowhere.
causes_library(cycle b CALLS aB bSelf zB LINK def:a def:b_self def:z
  SOURCES ${F}/causes_b_exports.def)
causes_library(cycle a CALLS bB LINK causes_cycle_b)
causes_root(cycle CALLS aB LINK causes_cycle_a)

# dll.dll -> b.dll, and dll.dll -> a.dll -> b.dll: the b.dll beside them is
# of the other architecture.
causes_foreign(foreign)
causes_root(foreign CALLS bB LINK def:b)
causes_foreign(foreign_deep)
causes_library(foreign_deep a CALLS bB LINK def:b)
causes_root(foreign_deep CALLS aB LINK causes_foreign_deep_a)

# b.dll's DllMain returns FALSE: imported by dll.dll, and one level deeper.
causes_library(init_fails b DEFINES DLLMAIN_FAILS)
causes_root(init_fails CALLS bB LINK causes_init_fails_b)
causes_library(init_fails_deep b DEFINES DLLMAIN_FAILS)
causes_library(init_fails_deep a CALLS bB LINK causes_init_fails_deep_b)
causes_root(init_fails_deep CALLS aB LINK causes_init_fails_deep_a)

# dll.dll imports a.dll, then b.dll, whose DllMain returns FALSE (the
# linker writes the descriptors in the order of the names); a.dll's DllMain
# waits for ever when it is loaded alone, as the search for the failed
# DllMain loads it first.
causes_library(search_hangs a DEFINES DLLMAIN_HANGS_ALONE)
causes_library(search_hangs b DEFINES DLLMAIN_FAILS)
causes_root(search_hangs CALLS aB bB LINK causes_search_hangs_a causes_search_hangs_b)

# b.dll's DllMain writes through a null pointer.
causes_library(init_raises b DEFINES DLLMAIN_RAISES
  OPTIONS -Wl,--image-base,${CAUSES_B_BASE} -Wl,--disable-dynamicbase)
causes_root(init_raises CALLS bB LINK causes_init_raises_b)

# The runtime libraries of the mingw-w64 GCC and of a Visual C++ debug build,
# which a user's machine does not have (nor has Wine).
causes_root(gcc_runtimes CALLS stdB gccB pthreadB LINK def:libstdcxx def:libgcc def:winpthread)
# dll.dll imports libwinpthread-1.dll, which is nowhere, itself and through
# the libgcc_s_dw2-1.dll beside it, which the linker sorts first.
causes_library(pthread_twice libgcc_s_dw2-1 EXPORT gccB CALLS pthreadB LINK def:winpthread)
causes_root(pthread_twice CALLS gccB pthreadB LINK causes_pthread_twice_libgcc_s_dw2-1
  def:winpthread)

# Libraries made for a program that loads them, importing from it: an addon
# of Node.js and a Python extension module; and a library that imports a
# library of Windows that this Wine lacks.
causes_generated_def(node node.exe napi_create_object)
causes_root(node_addon CALLS napi_create_object LINK def:gen_node)
causes_generated_def(python python312.dll PyModule_Create2)
causes_root(python_module CALLS PyModule_Create2 LINK def:gen_python)
causes_generated_def(bcryptprimitives bcryptprimitives.dll ProcessPrng)
causes_root(windows_lacks CALLS ProcessPrng LINK def:gen_bcryptprimitives)

# dll.dll without relocations, linked at the base address of the program,
# which takes it first.
if(DLLCHECK_BITS EQUAL 64)
  set(CAUSES_PROGRAM_BASE 0x140000000)
else()
  set(CAUSES_PROGRAM_BASE 0x400000)
endif()
add_library(causes_fixed SHARED ${F}/causes_lib.c)
target_compile_definitions(causes_fixed PRIVATE ROOT EXPORT=getB)
target_link_options(causes_fixed PRIVATE -static -Wl,--image-base,${CAUSES_PROGRAM_BASE}
  -Wl,--disable-dynamicbase)
set_target_properties(causes_fixed PROPERTIES PREFIX "" OUTPUT_NAME fixed
  RUNTIME_OUTPUT_DIRECTORY ${CAUSES_LIBS} ARCHIVE_OUTPUT_DIRECTORY ${CAUSES_LIBS}/fixed)
add_patched_fixture(causes_no_relocs causes_fixed norelocs)

# The other runtimes of the mingw-w64 GCC, which -static-libgcc
# -static-libstdc++ leave imported.
set(gcc_others "")
foreach(runtime quadmath-0 gfortran-5 gnat-12 gnarl-12 gomp-1 ssp-0 atomic-1 objc-4)
  string(REGEX REPLACE "-.*" "" short ${runtime})
  causes_generated_def(${short} lib${runtime}.dll ${short}B)
  list(APPEND gcc_others def:gen_${short})
  list(APPEND gcc_other_calls ${short}B)
endforeach()
causes_root(gcc_others CALLS ${gcc_other_calls} LINK ${gcc_others})
causes_root(debug_runtimes CALLS vcrtB msvcpB ucrtB
  LINK def:vcruntime_debug def:msvcp_debug def:ucrt_debug)

# API sets, which the loader resolves itself: one it has and one it has not,
# with a file of that name beside dll.dll that is no library.
add_library(causes_plain SHARED ${F}/causes_lib.c)
target_compile_definitions(causes_plain PRIVATE ROOT EXPORT=getB)
target_link_options(causes_plain PRIVATE -static)
set_target_properties(causes_plain PROPERTIES PREFIX "" OUTPUT_NAME plain
  RUNTIME_OUTPUT_DIRECTORY ${CAUSES_LIBS} ARCHIVE_OUTPUT_DIRECTORY ${CAUSES_LIBS}/plain)
add_patched_fixture(causes_apiset causes_plain imports
  thunk 1 api-ms-win-core-synch-l1-2-0.dll%.0d thunk 1 api-ms-win-dllcheck-missing-l1-1-0.dll%.0d)
file(WRITE ${CMAKE_BINARY_DIR}/fixtures/causes_apiset/api-ms-win-dllcheck-missing-l1-1-0.dll
  "not a library\n")

# A chain of 24 libraries with long names, each a copy of plain.dll that
# imports the next, the last one a library that is nowhere: a chain too
# long for one line.
string(REPEAT x 60 pad)
set(deep_dir ${CMAKE_BINARY_DIR}/fixtures/causes_deep)
set(deep_outputs "")
set(next causes_missing.dll)
foreach(i RANGE 24 0 -1)
  if(i EQUAL 0)
    set(file dll.dll)
  else()
    set(file deep${i}_${pad}.dll)
  endif()
  add_custom_command(OUTPUT ${deep_dir}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${deep_dir}
    COMMAND ${PE_PATCH} imports $<TARGET_FILE:causes_plain> ${deep_dir}/${file} thunk 1 ${next}%.0d
    DEPENDS ${PE_PATCH} causes_plain VERBATIM)
  list(APPEND deep_outputs ${deep_dir}/${file})
  set(next ${file})
endforeach()
add_custom_target(fixture_causes_deep DEPENDS ${deep_outputs})
add_dependencies(fixtures fixture_causes_deep)

add_windows_test(causes_test causes_test.cpp harness.cpp)
target_link_libraries(causes_test PRIVATE dllcheck_core)
target_compile_definitions(causes_test PRIVATE FIXTURE_BASE=${FIXTURE_BASE}
  CAUSES_B_BASE=${CAUSES_B_BASE} CAUSES_PROGRAM_BASE=${CAUSES_PROGRAM_BASE})
discover_windows_tests(causes_test TIMEOUT 120)
