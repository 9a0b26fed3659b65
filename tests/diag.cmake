# Why a load or a lookup failed, as the program says it on standard error:
# libraries that do not load for each cause, exports that come close to a
# name, and the pieces every finding is made of (diag_test, which links the
# findings' units).
add_fixture(dllmain_fails ${F}/dllmain_fails.c)
foreach(spelling underscore fastcall 256 case forwarded)
  add_fixture(getb_${spelling} ${F}/bodies.c ${F}/getb_${spelling}.def)
endforeach()

# dep_missing/dll.dll imports depdll.dll, which lies elsewhere; dep_deep/dll.dll
# imports middle.dll beside it, which imports the same missing depdll.dll.
add_library(fixture_depdll SHARED ${F}/dep.c)
add_library(fixture_middle SHARED ${F}/dep.c)
target_compile_definitions(fixture_middle PRIVATE DEP_IMPORTS)
target_link_libraries(fixture_middle PRIVATE fixture_depdll)
foreach(lib depdll middle)
  set_target_properties(fixture_${lib} PROPERTIES PREFIX "" OUTPUT_NAME ${lib}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_${lib}/lib)
  target_link_options(fixture_${lib} PRIVATE -static)
endforeach()
set_target_properties(fixture_depdll PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_away)
set_target_properties(fixture_middle PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/dep_deep)
add_fixture(dep_missing ${F}/imports.c)
target_link_libraries(fixture_dep_missing PRIVATE fixture_depdll)
add_fixture(dep_deep ${F}/imports_deep.c)
target_link_libraries(fixture_dep_deep PRIVATE fixture_middle)

# A library for the other architecture, which this program cannot load, built
# by the compiler that the toolchain file names for it.
if(NOT DLLCHECK_FOREIGN_CC)
  message(FATAL_ERROR "the toolchain file names no compiler for the other architecture "
                      "(DLLCHECK_FOREIGN_CC), which the tests need for the library \"foreign\"")
endif()
set(foreign ${CMAKE_BINARY_DIR}/fixtures/foreign/dll.dll)
add_custom_command(OUTPUT ${foreign}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures/foreign
  COMMAND ${DLLCHECK_FOREIGN_CC} -shared -static -DGETB_VALUE=42 -o ${foreign} ${F}/values.c
  DEPENDS ${F}/values.c VERBATIM)
add_custom_target(fixture_foreign DEPENDS ${foreign})
add_dependencies(fixtures fixture_foreign)

# An export name without its NUL at the end of a section, in front of a
# section that may not be read; a true near miss follows it.
add_library(diag_unterminated_base SHARED ${F}/bodies.c ${F}/diag_unterminated.c
  ${F}/diag_unterminated.def)
# The two pages in the order they are written.
target_compile_options(diag_unterminated_base PRIVATE -fno-toplevel-reorder)
target_link_options(diag_unterminated_base PRIVATE
  -static -Wl,--image-base,${FIXTURE_BASE} -Wl,--disable-dynamicbase)
add_patched_fixture(diag_unterminated diag_unterminated_base unterminated getB@04)

# After the three imports of dep_missing: 20 missing libraries, 5 of them
# again, then descriptors without thunks, at which the loader stops reading,
# and 3 more missing ones that it never reaches.
add_patched_fixture(diag_imports fixture_dep_missing imports
  thunk 20 missing%d.dll thunk 5 missing%d.dll nothunk 40 never%d.dll thunk 3 after%d.dll)
# An import whose name is empty ("%.0d" prints nothing for 0: an empty
# argument would not survive the command line).
add_patched_fixture(diag_empty_import fixture_plain imports thunk 1 %.0d)

add_fixture(dllmain_raises ${F}/dllmain_raises.c)

# Decorated spellings that no route tries exactly, and names with bytes a
# terminal could take as controls, or too long to show whole.
string(ASCII 127 del)
string(ASCII 155 csi)
string(REPEAT x 240 long)
set(spelling_def ${CMAKE_BINARY_DIR}/diag_spelling.def)
file(WRITE ${spelling_def} "EXPORTS
    getB@04 = getB_body
    getB@00 = getB_body
    \"getB@+4\" = getB_body
    getB@ = getB_body
    \"getB@${csi}\" = getB_body
    \"?getB${del}\" = getB_body
    _ZN${long}4getBEv = getB_body
    setB = setB_body
")
add_fixture(diag_spelling ${F}/bodies.c ${spelling_def})

add_windows_test(diag_test diag_test.cpp harness.cpp)
# diag_test also checks the pieces of a finding directly.
target_link_libraries(diag_test PRIVATE dllcheck_core)
discover_windows_tests(diag_test)
