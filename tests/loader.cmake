# The system loader's own faults, and every exception named with its place.

add_fixture(loader_base ${F}/loader_base.c)
add_fixture(loader_second_load ${F}/loader_base.c DEFINES BEND_ON_SECOND_LOAD)

# Damaged copies of loader_base that make the system loader fault:
# loader_import in LoadLibraryA (the first import's DLL name lies far outside
# the image), loader_exports in GetProcAddress of getB (so does the table of
# export names), loader_setb in GetProcAddress of setB only (the second name).
add_patched_fixture(loader_import fixture_loader_base bend import-name)
add_patched_fixture(loader_exports fixture_loader_base bend export-names)
add_patched_fixture(loader_setb fixture_loader_base bend export-name-2)

# DllMain faults under a handler of its own that faults again, until the
# nested faults exhaust the stack inside the load.
add_fixture(loader_nested ${F}/loader_nested.c)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  target_link_options(fixture_loader_nested PRIVATE -nostartfiles -Wl,-e,nested_entry)
endif()

# A loader call of the findings' own that faults: dll.dll imports aOne from
# a.dll beside it, which bends its own export names once attached, so that
# the check of dll.dll's imports makes the loader fault (bend_exports.h).
add_library(loader_bends SHARED ${F}/loader_bends.c)
set_target_properties(loader_bends PROPERTIES PREFIX "" OUTPUT_NAME a
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_loader_bends
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/_loader_bends/lib)
target_link_options(loader_bends PRIVATE -static)
add_fixture(loader_finding ${F}/exports_imports.c DEFINES GETB_CALLS=aOne SETB_CALLS=aOne)
target_link_libraries(fixture_loader_finding PRIVATE loader_bends)
add_custom_command(TARGET fixture_loader_finding POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:loader_bends> ${CMAKE_BINARY_DIR}/fixtures/loader_finding/
  VERBATIM)

# Exceptions raised with parameters built by hand, and processor faults.
foreach(kind user code delay_module delay_module_ordinal delay_procedure delay_ordinal cxx
        cxx_nowhere cxx_no_access cxx_guarded cxx_long)
  string(TOUPPER ${kind} macro)
  add_fixture(raise_${kind} ${F}/raise.c DEFINES RAISE_${macro})
endforeach()
foreach(kind read execute breakpoint illegal privileged)
  string(TOUPPER ${kind} macro)
  add_fixture(fault_${kind} ${F}/faults.c DEFINES FAULT_${macro})
endforeach()

# getB faults in the ways CRASH_* name, handles an exception of its own, or is
# a stdcall procedure with parameters: guarded calls like the faults above.
add_fixture(crash_null   ${F}/crashes.c DEFINES CRASH_NULL)
add_fixture(crash_divide ${F}/crashes.c DEFINES CRASH_DIVIDE)
add_fixture(handles_own  ${F}/handles_own.cpp)
if(DLLCHECK_BITS EQUAL 64)
  add_fixture(stdcall_params ${F}/stdcall_params.c ${F}/stdcall_params_x86_64.def)
else()
  add_fixture(stdcall_params ${F}/stdcall_params.c ${F}/stdcall_params_i686.def)
endif()

add_windows_test(loader_test loader_test.cpp harness.cpp)
discover_windows_tests(loader_test)
