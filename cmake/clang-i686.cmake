# Cross build for 32-bit x86 Windows with clang in its mingw mode (clang-mingw.cmake).
# Builds the program only (no tests).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
