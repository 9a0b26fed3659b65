# mingw-w64's gcc (the posix thread model) for the target TOOLCHAIN_PREFIX,
# and for FOREIGN_TOOLCHAIN_PREFIX, the other architecture, the C compiler
# with which the tests build a library that this program cannot load.
find_program(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix REQUIRED)
find_program(DLLCHECK_FOREIGN_CC ${FOREIGN_TOOLCHAIN_PREFIX}-gcc-posix)
include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
