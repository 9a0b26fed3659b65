# Cross build for 64-bit x86-64 Windows with clang in its mingw mode (clang-mingw.cmake).
# Builds the program only (no tests).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
