# Fixtures for the findings: libraries damaged the way users' libraries are,
# made at build time from normal ones by a small host program.
find_program(HOST_CC NAMES cc gcc clang REQUIRED)   # a compiler for the build machine
set(DIAG_PATCH ${CMAKE_BINARY_DIR}/diag_patch)
add_custom_command(OUTPUT ${DIAG_PATCH}
  COMMAND ${HOST_CC} -O1 -o ${DIAG_PATCH} ${F}/diag_patch.c
  DEPENDS ${F}/diag_patch.c VERBATIM)

# fixtures/<name>/dll.dll: the library of target `from`, patched: the first
# argument after it is diag_patch's mode, the rest its arguments.
function(add_patched_fixture name from mode)
  set(out ${CMAKE_BINARY_DIR}/fixtures/${name}/dll.dll)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures/${name}
    COMMAND ${DIAG_PATCH} ${mode} $<TARGET_FILE:${from}> ${out} ${ARGN}
    DEPENDS ${DIAG_PATCH} ${from} VERBATIM)
  add_custom_target(fixture_${name} DEPENDS ${out})
  add_dependencies(fixtures fixture_${name})
endfunction()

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
