# What a release carries, read back from the built files with binutils:
# objdump names the architecture, windres prints the version resource.
#
#   cmake -DOBJDUMP=<objdump> -DWINDRES=<windres> -DVERSION=<x.y.z>
#         -DPROGRAMS=<exe> -DBITS=<32|64> -P release.cmake
#     checks one program: its architecture and its version resource.
#   cmake -DOBJDUMP=<objdump> -DWINDRES=<windres> -DVERSION=<x.y.z> -DZIP=<archive> -P release.cmake
#     checks the archive's file list, then both programs, the licence and the
#     README in it.
# The x86-64 binutils read 32-bit programs as well.
cmake_minimum_required(VERSION 3.25)

set(problems "")
macro(complain text)
  list(APPEND problems "${text}")
endmacro()

function(check_program program bits)
  if(bits EQUAL 64)
    set(name dllcheck64)
    set(architecture "i386:x86-64")
  else()
    set(name dllcheck)
    set(architecture "i386")
  endif()
  if(NOT EXISTS "${program}")
    complain("${program}: missing")
    set(problems "${problems}" PARENT_SCOPE)
    return()
  endif()

  execute_process(COMMAND ${OBJDUMP} -f "${program}" OUTPUT_VARIABLE header RESULT_VARIABLE failed)
  string(REGEX MATCH "architecture: ([^,\n]*)" found "${header}")
  if(failed)
    complain("${OBJDUMP} -f ${program} failed")
  elseif(NOT CMAKE_MATCH_1 STREQUAL architecture)
    complain("${program}: architecture \"${CMAKE_MATCH_1}\", expected ${architecture} for a ${bits}-bit program")
  endif()

  execute_process(COMMAND ${WINDRES} -i "${program}" -O rc
    OUTPUT_VARIABLE resource RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    complain("${WINDRES} -i ${program} -O rc failed: ${error}")
    set(problems "${problems}" PARENT_SCOPE)
    return()
  endif()
  # The fixed part, as numbers: the version with a fourth part 0.
  string(REPLACE "." ", " numbers "${VERSION}, 0")
  foreach(key FILEVERSION PRODUCTVERSION)
    string(REGEX MATCH "\n *${key} ([0-9, ]*)" found "${resource}")
    string(STRIP "${CMAKE_MATCH_1}" found)
    if(NOT found STREQUAL numbers)
      complain("${program}: ${key} is \"${found}\", expected \"${numbers}\"")
    endif()
  endforeach()

  # The strings Explorer shows.
  string(REPLACE "." "\\." version "${VERSION}")
  set(expected
    "ProductName|^dllcheck$"
    "FileVersion|^${version}$"
    "ProductVersion|^${version}$"
    "OriginalFilename|^${name}\\.exe$"
    "InternalName|^${name}$"
    "FileDescription|^dllcheck: checks the exports of dll\\.dll.*${bits}-bit"
    "LegalCopyright|Copyright \\(c\\) 2026 the dllcheck developers")
  foreach(pair IN LISTS expected)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 pattern)
    if(NOT resource MATCHES "VALUE \"${key}\", \"([^\"]*)\"")
      complain("${program}: no ${key} in the version resource")
      continue()
    endif()
    set(value "${CMAKE_MATCH_1}")
    if(NOT value MATCHES "${pattern}")
      complain("${program}: ${key} is \"${value}\", expected to match ${pattern}")
    else()
      message(STATUS "${name}: ${key} = ${value}")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# The archive's README is the one for whoever has only the two programs
# (docs/release-readme.txt), not the repository's: plain ASCII with CR LF line
# ends, which Notepad shows as written; both programs named, every exit bit,
# the version; and none of the commands that need the sources.
function(check_readme readme)
  if(NOT EXISTS "${readme}")
    complain("README.txt: missing")
    set(problems "${problems}" PARENT_SCOPE)
    return()
  endif()
  # The bytes, as hexadecimal pairs each followed by a blank: file(READ)
  # leaves out the CR of a CR LF, so the line ends are counted here.
  file(READ "${readme}" hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  string(REGEX MATCHALL "0a " lf "${bytes}")
  string(REGEX MATCHALL "0d " cr "${bytes}")
  string(REGEX MATCHALL "0d 0a " crlf "${bytes}")
  list(LENGTH lf lf)
  list(LENGTH cr cr)
  list(LENGTH crlf crlf)
  if(lf EQUAL 0 OR NOT lf EQUAL crlf OR NOT cr EQUAL crlf)
    complain("README.txt: ${crlf} of its ${lf} line ends are CR LF, and ${cr} CRs")
  endif()
  if(bytes MATCHES "(^| )(0[0-8bcef]|1[0-9a-f]|7f|[89a-f][0-9a-f]) ")
    complain("README.txt: holds the byte 0x${CMAKE_MATCH_2}, which is not printable ASCII")
  endif()

  file(READ "${readme}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "." "\\." version "${VERSION}")
  if(NOT text MATCHES "^dllcheck ${version}\n")
    complain("README.txt: does not begin with \"dllcheck ${VERSION}\"")
  endif()
  foreach(program dllcheck.exe dllcheck64.exe)
    string(REPLACE "." "\\." pattern "${program}")
    if(NOT text MATCHES "(^|[^A-Za-z0-9])${pattern}")
      complain("README.txt: does not name ${program}")
    endif()
  endforeach()
  # The section on the exit status, up to its examples: a row for each bit.
  set(bits "")
  if(text MATCHES "\nEXIT STATUS\n(.*)\nExamples:")
    set(bits "${CMAKE_MATCH_1}")
  else()
    complain("README.txt: has no section EXIT STATUS with its examples")
  endif()
  foreach(bit 1 2 4 8 16 32 64)
    if(NOT bits MATCHES "\n +${bit}   [a-z]")
      complain("README.txt: does not explain exit bit ${bit}")
    endif()
  endforeach()
  foreach(word "scripts/" "tools/wine-run" "cmake --" "build/" "examples/")
    string(FIND "${text}" "${word}" at)
    if(NOT at EQUAL -1)
      complain("README.txt: mentions ${word}, which only the sources have")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

if(DEFINED ZIP)
  get_filename_component(archive "${ZIP}" NAME)
  if(NOT archive STREQUAL "dllcheck-${VERSION}-windows.zip")
    complain("archive is named ${archive}, expected dllcheck-${VERSION}-windows.zip")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf "${ZIP}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot list ${ZIP}")
  endif()
  string(REGEX REPLACE "\r?\n" ";" entries "${listing}")
  set(files "")
  foreach(entry IN LISTS entries)
    if(entry AND NOT entry MATCHES "/$")   # directories are not files
      list(APPEND files "${entry}")
    endif()
  endforeach()
  list(SORT files)
  set(top dllcheck-${VERSION}-windows)
  set(want ${top}/LICENSE ${top}/README.txt ${top}/dllcheck.exe ${top}/dllcheck64.exe)
  if(NOT files STREQUAL want)
    complain("${archive} holds [${files}], expected [${want}]")
  endif()
  message(STATUS "${archive}: ${files}")

  get_filename_component(beside "${ZIP}" DIRECTORY)
  set(unpacked "${beside}/release-check")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}"
    WORKING_DIRECTORY "${unpacked}" RESULT_VARIABLE failed)
  if(failed)
    complain("cannot unpack ${ZIP}")
  else()
    check_program("${unpacked}/${top}/dllcheck.exe" 32)
    check_program("${unpacked}/${top}/dllcheck64.exe" 64)
    set(license "")
    if(EXISTS "${unpacked}/${top}/LICENSE")
      file(READ "${unpacked}/${top}/LICENSE" license)
    endif()
    if(NOT license MATCHES "^MIT License" OR NOT license MATCHES "Copyright \\(c\\) 2026 the dllcheck developers")
      complain("LICENSE in ${archive} is not the MIT licence of the dllcheck developers")
    endif()
    check_readme("${unpacked}/${top}/README.txt")
  endif()
  file(REMOVE_RECURSE "${unpacked}")
else()
  check_program("${PROGRAMS}" ${BITS})
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "release check failed:\n  ${text}")
endif()
