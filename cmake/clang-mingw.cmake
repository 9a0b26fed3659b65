# clang in its mingw mode for the target TOOLCHAIN_PREFIX: the mingw-w64
# headers and import libraries and gcc's runtime libraries come from the gcc
# cross packages, the linker is lld.
find_program(CMAKE_C_COMPILER   clang   REQUIRED)
find_program(CMAKE_CXX_COMPILER clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET   ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_ASM_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
find_program(DLLCHECK_MINGW_GCC ${TOOLCHAIN_PREFIX}-gcc-posix REQUIRED)

# clang looks for libgcc and libstdc++ in a versioned directory and does not
# recognise Debian's "12-posix": name it from gcc's own answer.
execute_process(COMMAND ${DLLCHECK_MINGW_GCC} -print-libgcc-file-name
  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(gcc_lib_dir "${libgcc}" DIRECTORY)
find_program(DLLCHECK_LLD ld.lld REQUIRED)
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-fuse-ld=lld -L${gcc_lib_dir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${gcc_lib_dir}")

include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
