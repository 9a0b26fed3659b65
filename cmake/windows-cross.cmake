# What every cross build for Windows here shares, given CMAKE_SYSTEM_PROCESSOR
# and TOOLCHAIN_PREFIX (the mingw-w64 target triple) by the toolchain file
# that includes it: the mingw-w64 tree as the only place for headers and
# libraries, windres, and Wine to run what the build made.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
