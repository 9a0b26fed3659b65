# Libraries that run code where the program does not call them: threads of
# their own that raise, fault or end the process, callbacks left behind
# after their release, a getB that releases its own library. Each is
# tests/fixtures/threads.c with what DOES selects.
foreach(does THREAD_FAULT THREADS_FAULT THREAD_RAISE THREAD_ABORT THREAD_HANDLED FILTER_THREAD_FAULT THREAD_AFTER_RELEASE
        THREAD_EXIT_PROCESS THREAD_EXIT_LATER GETB_FREES FLS_LEFT ATEXIT_LEFT)
  string(TOLOWER ${does} name)
  add_fixture(threads_${name} ${F}/threads.c DEFINES DOES=${does})
endforeach()

add_windows_test(threads_test threads_test.cpp harness.cpp)
discover_windows_tests(threads_test)
