# tools/wine-run starts PROGRAM with the loader of its architecture, Wine's
# 64-bit loader for a 64-bit program where it is installed, and in the
# prefix of the program's build tree.
#
#   cmake -DWINE_RUN=<tools/wine-run> -DPROGRAM=<exe> -DBITS=<32|64> -DPREFIX=<dir> -P wine_run.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${WINE_RUN} --command ${PROGRAM} an-argument
  OUTPUT_VARIABLE command RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "wine-run --command ${PROGRAM} failed")
endif()
message(STATUS "${command}")
if(BITS EQUAL 64 AND EXISTS /usr/lib/wine/wine64)
  set(loader /usr/lib/wine/wine64)
else()
  set(loader wine)
endif()
string(REPLACE "+" "\\+" program "${PROGRAM}")
if(NOT command MATCHES " ${loader} ${program} an-argument")
  message(FATAL_ERROR "expected ${loader} to start ${PROGRAM}")
endif()
if(NOT command MATCHES "^WINEPREFIX=${PREFIX} ")
  message(FATAL_ERROR "expected the prefix ${PREFIX}")
endif()
