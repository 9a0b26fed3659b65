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

# diag_test also checks the pieces of a finding directly.
target_link_libraries(diag_test PRIVATE dllcheck_core)
