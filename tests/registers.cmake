# getB that does not keep what a procedure must keep: registers changed,
# alone or with a fault, a raise or a moved stack pointer, and a damaged
# export address whose stray bytes change BL; on the loader's side a DllMain
# that changes registers and a damaged entry point that exhausts the stack
# inside the system loader.
add_fixture(registers_bx         ${F}/registers_change.c DEFINES CHANGE_BX)
add_fixture(registers_others     ${F}/registers_change.c DEFINES CHANGE_OTHERS)
add_fixture(registers_then_fault ${F}/registers_change.c DEFINES CHANGE_BX CHANGE_OTHERS THEN_FAULT)
add_fixture(registers_then_raise ${F}/registers_change.c DEFINES CHANGE_BX CHANGE_OTHERS THEN_RAISE)
add_fixture(registers_then_x87   ${F}/registers_change.c DEFINES CHANGE_BX THEN_X87)
if(DLLCHECK_BITS EQUAL 32)
  add_fixture(registers_stdcall  ${F}/registers_change.c DEFINES CHANGE_BX THEN_STDCALL)
  # getB's export address one byte into its first instruction.
  add_fixture(registers_stray_base ${F}/registers_stray.c)
  add_patched_fixture(registers_stray fixture_registers_stray_base point getB getB 1)
endif()

# getB that changes the floating-point control, leaves values on the x87
# stack or damages a heap.
foreach(case X87_ZERO X87_PRECISION X87_UNMASKED MXCSR_ROUND MXCSR_FTZ MXCSR_DAZ
             MXCSR_UNMASKED MXCSR_STATUS HEAP_OVERRUN HEAP_RECORDS MALLOC_OVERRUN
             MALLOC_AT_RELEASE)
  string(TOLOWER ${case} name)
  add_fixture(keep_${name} ${F}/keep.c DEFINES KEEP_${case})
endforeach()
if(DLLCHECK_BITS EQUAL 32)
  add_fixture(keep_x87_stack ${F}/keep.c DEFINES KEEP_X87_STACK)
endif()

add_fixture(registers_dllmain ${F}/registers_dllmain.c)
target_link_options(fixture_registers_dllmain PRIVATE -nostartfiles -Wl,-e,registers_entry)
# The entry point moved to the export "deep", which recurses without end
# with frames of two pages; and getB moved there.
add_fixture(registers_loader_base ${F}/registers_loader.c)
add_patched_fixture(registers_loader fixture_registers_loader_base point entry deep 0)
add_patched_fixture(registers_deep_getb fixture_registers_loader_base point getB deep 0)

add_windows_test(registers_test registers_test.cpp harness.cpp)
discover_windows_tests(registers_test)
