# What a library holds, told when a route misses a name or an import does
# not resolve: imports of dll.dll that the library they name does not export,
# what the library exports instead (names, nothing, only ordinals) or that it
# is a program, the spellings that come close to a name, the stdcall hints;
# and the near-miss classifier alone, on plain names.

# a.dll, beside each library that imports from it, exports aOne (ordinal 1)
# and aOther (2). Those libraries are linked against an import library made
# from a .def file that claims more: aTwo, ordinal 7 and gone01 ... gone20.
add_library(exports_a SHARED ${F}/exports_a.c ${F}/exports_a.def)
set_target_properties(exports_a PROPERTIES PREFIX "" OUTPUT_NAME a
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_exports_a
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_exports_a/lib)
target_link_options(exports_a PRIVATE -static)
set(exports_claims ${CMAKE_BINARY_DIR}/fixtures/_exports_a/libclaims.a)
add_custom_command(OUTPUT ${exports_claims}
  COMMAND ${CMAKE_DLLTOOL} -d ${F}/exports_claims.def -l ${exports_claims}
  DEPENDS ${F}/exports_claims.def VERBATIM)
add_custom_target(exports_claims DEPENDS ${exports_claims})

# fixtures/<name>/dll.dll calls GETB_CALLS from getB and SETB_CALLS from
# setB, with a copy of a.dll beside it.
function(add_importing_fixture name getb_calls setb_calls)
  add_fixture(${name} ${F}/exports_imports.c
    DEFINES GETB_CALLS=${getb_calls} SETB_CALLS=${setb_calls} ${ARGN})
  add_dependencies(fixture_${name} exports_claims exports_a)
  target_link_libraries(fixture_${name} PRIVATE ${exports_claims})
  add_custom_command(TARGET fixture_${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:exports_a> ${CMAKE_BINARY_DIR}/fixtures/${name}/
    VERBATIM)
endfunction()
add_importing_fixture(exports_calls_missing aTwo aOne)
add_importing_fixture(exports_missing_import aOne aTwo)
add_importing_fixture(exports_missing_ordinal aSeven aOne)
add_importing_fixture(exports_missing_many aOne aTwo EXPORTS_GONE)
# setB calls a procedure of KERNEL32.dll that this system's does not export.
set(exports_system ${CMAKE_BINARY_DIR}/fixtures/_exports_a/libkernel32_claims.a)
file(WRITE ${CMAKE_BINARY_DIR}/fixtures/_exports_a/kernel32_claims.def
  "LIBRARY KERNEL32.dll\nEXPORTS\n    DllcheckAbsent\n")
add_custom_command(OUTPUT ${exports_system}
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_BINARY_DIR}/fixtures/_exports_a/kernel32_claims.def
    -l ${exports_system}
  DEPENDS ${CMAKE_BINARY_DIR}/fixtures/_exports_a/kernel32_claims.def VERBATIM)
add_custom_target(exports_system_claims DEPENDS ${exports_system})
add_importing_fixture(exports_missing_system aOne DllcheckAbsent)
add_dependencies(fixture_exports_missing_system exports_system_claims)
target_link_libraries(fixture_exports_missing_system PRIVATE ${exports_system})

# Libraries without getB and setB: what they export instead.
foreach(kind two twelve ordinals loose slip mangled)
  add_fixture(exports_${kind} ${F}/bodies.c ${F}/exports_${kind}.def)
endforeach()
add_fixture(exports_none ${F}/exports_none.c)
# The same without its (empty) export table, as other linkers leave it.
add_patched_fixture(exports_no_table fixture_exports_none noexports)
# A .NET assembly: its code IL only, no native exports.
add_patched_fixture(exports_managed fixture_exports_none clr)
# An addon of Node.js, which delay-loads node.exe.
add_library(exports_addon SHARED ${F}/exports_addon.c)
set_target_properties(exports_addon PROPERTIES PREFIX "" OUTPUT_NAME addon
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_exports_addon
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_exports_addon/lib)
target_link_options(exports_addon PRIVATE -static)
add_patched_fixture(exports_node_addon exports_addon delay node.exe)
# A program by the library's name.
add_executable(fixture_exports_program ${F}/exports_program.c)
set_target_properties(fixture_exports_program PROPERTIES OUTPUT_NAME dll SUFFIX .dll
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/exports_program)
target_link_options(fixture_exports_program PRIVATE -static)
add_dependencies(fixtures fixture_exports_program)
# getB spelt with ten digits after the @: more than a long of 32 bits holds.
add_fixture(exports_count_ten_digits ${F}/bodies.c ${F}/exports_count_ten_digits.def)
# getB@4 only, a stdcall procedure with a parameter: on 32-bit.
if(DLLCHECK_BITS EQUAL 32)
  add_fixture(exports_getb_4 ${F}/exports_stdcall.c ${F}/exports_getb_4.def)
endif()

# The exception of Wine's stub raised by hand.
add_fixture(exports_stub_no_names ${F}/exports_stub.c DEFINES STUB_NO_NAMES)
add_fixture(exports_stub_control_names ${F}/exports_stub.c DEFINES STUB_CONTROL_NAMES)

add_windows_test(exports_test exports_test.cpp harness.cpp)
# The findings after a load that failed with error 127 are made by their own call.
target_link_libraries(exports_test PRIVATE dllcheck_core)
discover_windows_tests(exports_test)

add_windows_test(spelling_test spelling_test.cpp)
target_link_libraries(spelling_test PRIVATE dllcheck_core)
discover_windows_tests(spelling_test)
