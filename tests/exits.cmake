# Libraries whose getB, or whose DllMain or TLS callback while the loader
# runs it, does not come back: it ends the process or the main thread, or
# runs or waits for ever. Each is tests/fixtures/exits.c with what DOES selects.
foreach(does EXIT_PROCESS EXIT UNDERSCORE_EXIT EXIT_THREAD TERMINATE_THREAD SPIN SLEEP SLEEP_ALERTABLE WAIT
        SPIN_UNWIND_EXIT FAULT_UNWIND_EXIT SPIN_HANDLER_SPINS
        MAIN_EXIT MAIN_SLEEP MAIN_SPIN MAIN_DEADLOCK DETACH_SLEEP TLS_EXIT MAIN_LATE)
  string(TOLOWER ${does} name)
  add_fixture(exits_${name} ${F}/exits.c DEFINES DOES=${does})
endforeach()
# Only the layer route's call, or only the direct route's.
add_fixture(exits_exit_process_second ${F}/exits.c DEFINES DOES=EXIT_PROCESS CALLS=2)
add_fixture(exits_spin_first ${F}/exits.c DEFINES DOES=SPIN CALLS=1)
add_fixture(exits_spin_registers_first ${F}/exits.c DEFINES DOES=SPIN_REGISTERS CALLS=1)
add_fixture(exits_spin_unwind_first ${F}/exits.c DEFINES DOES=SPIN_UNWIND CALLS=1)
add_fixture(exits_sleep_loop_first ${F}/exits.c DEFINES DOES=SLEEP_LOOP CALLS=1)
add_fixture(exits_fault_repeats_first ${F}/exits.c DEFINES DOES=FAULT_REPEATS CALLS=1)

add_windows_test(exits_test exits_test.cpp harness.cpp)
# On a console, for the case of the key wait.
discover_windows_tests(exits_test PTY TIMEOUT 120)
