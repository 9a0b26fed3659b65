# Libraries that raise where the system loader catches what they raise: in
# DllMain at the load (a static constructor's delay-loaded procedure that is
# not there) or at the release (in its own code, or in the C runtime it
# calls), in a TLS callback at the load or at the release; and one whose TLS
# callback handles what it raises itself. Each is tests/fixtures/swallowed.c
# with what DOES selects.
set(swallowed_delay ${CMAKE_BINARY_DIR}/fixtures/_swallowed/libkernel32_delay.a)
file(WRITE ${CMAKE_BINARY_DIR}/fixtures/_swallowed/kernel32_delay.def "LIBRARY kernel32.dll
EXPORTS
    Frobnicate
")
add_custom_command(OUTPUT ${swallowed_delay}
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_BINARY_DIR}/fixtures/_swallowed/kernel32_delay.def
          -y ${swallowed_delay}
  VERBATIM)
add_custom_target(swallowed_delay DEPENDS ${swallowed_delay})

foreach(does DELAY_CTOR TLS_LOAD TLS_RELEASE MAIN_RELEASE MAIN_RELEASE_CRT TLS_HANDLED)
  string(TOLOWER ${does} name)
  add_fixture(swallowed_${name} ${F}/swallowed.c DEFINES DOES=${does})
endforeach()
target_link_libraries(fixture_swallowed_delay_ctor PRIVATE ${swallowed_delay} delayimp)
add_dependencies(fixture_swallowed_delay_ctor swallowed_delay)

add_windows_test(swallowed_test swallowed_test.cpp harness.cpp)
discover_windows_tests(swallowed_test)
