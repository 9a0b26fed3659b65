# Writes a C++ source that refers to every procedure PROGRAM imports, for the
# size floor: linked with the program's start-up, it has the same import
# table. Procedures the start-up refers to itself are left to it, and the
# three of the guard that its TLS callback calls do nothing here.
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -DOUTPUT=<file.cpp> -P floor.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
# Rows of the import tables: "<hint-address> <hint> <name>".
string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_][A-Za-z0-9_]*" rows "${dump}")
set(startup_own __getmainargs __set_app_type atexit exit)
set(names "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".* " "" name "${row}")
  if(NOT name IN_LIST startup_own)
    list(APPEND names "${name}")
  endif()
endforeach()
if(NOT names)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
list(JOIN names ",\n    (const void *)&" refs)
file(WRITE ${OUTPUT} "/* Made by bench/floor.cmake from ${PROGRAM}'s imports. */
#include <windows.h>
#include <psapi.h>
#include <float.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void GuardWatchStart(void) {}
void GuardThreadAttach(void) {}
void GuardProcessDetach(void) {}

static const void *const imported[] = {
    (const void *)&${refs},
};

int main(int argc, char **argv)
{
    (void)argv;
    return imported[(unsigned)argc % (sizeof imported / sizeof *imported)] == NULL;
}
")
