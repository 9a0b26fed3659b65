# Cross build for 64-bit x86-64 Windows with mingw-w64; tests run under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(FOREIGN_TOOLCHAIN_PREFIX i686-w64-mingw32)   # the other architecture
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
