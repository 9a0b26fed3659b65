# The executable's TLS directory: the loader finds it through the data
# directory, inside the image, and it lists one callback inside the image
# (the start-up's, which starts the guard's watchdog at the process's
# attach), then the list's end. A directory left out of the link, or one the
# data directory misses, fails no run under Wine: the watchdog then starts
# late. BITS is 32 or 64.
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -DBITS=<32|64> -P tls_directory.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
if(NOT dump MATCHES "ImageBase[\t ]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "${PROGRAM}: no ImageBase")
endif()
set(base 0x${CMAKE_MATCH_1})
if(NOT dump MATCHES "SizeOfImage[\t ]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "${PROGRAM}: no SizeOfImage")
endif()
math(EXPR end "${base} + 0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
if(NOT dump MATCHES "Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory")
  message(FATAL_ERROR "${PROGRAM}: no TLS directory entry")
endif()
math(EXPR directory "${base} + 0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR pointer "${BITS} / 8")

# The pointer-sized little-endian value at `address` in the image, as
# objdump -s shows its bytes.
function(read_pointer address out)
  math(EXPR stop "${address} + ${pointer}" OUTPUT_FORMAT HEXADECIMAL)
  execute_process(COMMAND ${OBJDUMP} -s --start-address=${address} --stop-address=${stop} ${PROGRAM}
                  OUTPUT_VARIABLE bytes COMMAND_ERROR_IS_FATAL ANY)
  set(hex "")
  string(REGEX MATCHALL "\n [0-9a-f]+ ([0-9a-f ]+)  " rows "${bytes}")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n [0-9a-f]+ " "" row "${row}")
    string(REPLACE " " "" row "${row}")
    string(APPEND hex "${row}")
  endforeach()
  string(LENGTH "${hex}" length)
  math(EXPR want "2 * ${pointer}")
  if(NOT length EQUAL want)
    message(FATAL_ERROR "${PROGRAM}: ${pointer} bytes at ${address} cannot be read: ${bytes}")
  endif()
  set(value "")
  foreach(at RANGE 0 ${want} 2)
    if(at LESS want)
      string(SUBSTRING "${hex}" ${at} 2 byte)
      set(value "${byte}${value}")
    endif()
  endforeach()
  set(${out} 0x${value} PARENT_SCOPE)
endfunction()

function(inside what value)
  if(value LESS base OR NOT value LESS end)
    message(FATAL_ERROR "${PROGRAM}: ${what} ${value} lies outside the image (${base} to ${end})")
  endif()
endfunction()

inside("the TLS directory" ${directory})
# AddressOfCallBacks, after the start and end of the data and the index's address.
math(EXPR at "${directory} + 3 * ${pointer}" OUTPUT_FORMAT HEXADECIMAL)
read_pointer(${at} callbacks)
inside("the TLS callback list" ${callbacks})
read_pointer(${callbacks} first)
inside("the TLS callback" ${first})
math(EXPR at "${callbacks} + ${pointer}" OUTPUT_FORMAT HEXADECIMAL)
read_pointer(${at} second)
if(NOT second EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: the TLS callback list does not end after one callback: ${second}")
endif()
message(STATUS "TLS directory at ${directory}, callback ${first}")
