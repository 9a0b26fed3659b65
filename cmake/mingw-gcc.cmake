# mingw-w64's gcc (the posix thread model) for the target TOOLCHAIN_PREFIX.
find_program(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
