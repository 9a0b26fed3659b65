# The system loader's own faults, and every exception named with its place.

# A host tool that bends one field of a library's import or export directory.
set(BEND_PE ${CMAKE_BINARY_DIR}/host/bend_pe)
add_custom_command(OUTPUT ${BEND_PE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${HOST_CC} -O2 -o ${BEND_PE} ${F}/bend_pe.c
  DEPENDS ${F}/bend_pe.c VERBATIM)

add_fixture(loader_base ${F}/loader_base.c)
add_fixture(loader_second_load ${F}/loader_base.c DEFINES BEND_ON_SECOND_LOAD)

# Damaged copies of loader_base that make the system loader fault:
# loader_import in LoadLibraryA (the first import's DLL name lies far outside
# the image), loader_exports in GetProcAddress of getB (so does the table of
# export names), loader_setb in GetProcAddress of setB only (the second name).
foreach(bend loader_import:import-name loader_exports:export-names loader_setb:export-name-2)
  string(REPLACE ":" ";" bend ${bend})
  list(GET bend 0 name)
  list(GET bend 1 field)
  set(damaged ${CMAKE_BINARY_DIR}/fixtures/${name}/dll.dll)
  add_custom_command(OUTPUT ${damaged}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures/${name}
    COMMAND ${BEND_PE} $<TARGET_FILE:fixture_loader_base> ${damaged} ${field}
    DEPENDS ${BEND_PE} fixture_loader_base VERBATIM)
  add_custom_target(fixture_${name} DEPENDS ${damaged})
  add_dependencies(fixtures fixture_${name})
endforeach()

# Exceptions raised with parameters built by hand, and processor faults.
foreach(kind user code delay_module delay_procedure delay_ordinal cxx cxx_nowhere cxx_no_access
        cxx_guarded)
  string(TOUPPER ${kind} macro)
  add_fixture(raise_${kind} ${F}/raise.c DEFINES RAISE_${macro})
endforeach()
foreach(kind read execute breakpoint illegal privileged)
  string(TOUPPER ${kind} macro)
  add_fixture(fault_${kind} ${F}/faults.c DEFINES FAULT_${macro})
endforeach()

add_windows_test(loader_test loader_test.cpp harness.cpp)
discover_windows_tests(loader_test)
