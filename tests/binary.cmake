# What the built program carries: only Windows' own DLLs imported, its TLS
# directory with the start-up's callback, and its architecture and version
# resource as a release needs them; and the release's README.txt, which
# tells what README.md tells.
add_test(NAME imports_only_system_dlls
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:dllcheck>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/imports.cmake)
add_test(NAME tls_directory_in_the_image
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:dllcheck>
          -DBITS=${DLLCHECK_BITS} -P ${CMAKE_CURRENT_SOURCE_DIR}/tls_directory.cmake)
add_test(NAME release_version_resource
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DWINDRES=${CMAKE_RC_COMPILER}
          -DVERSION=${PROJECT_VERSION} -DPROGRAMS=$<TARGET_FILE:dllcheck> -DBITS=${DLLCHECK_BITS}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/release.cmake)
add_test(NAME release_readme_shared
  COMMAND ${CMAKE_COMMAND} -DREADME_MD=${PROJECT_SOURCE_DIR}/README.md
          -DREADME_TXT=${CMAKE_BINARY_DIR}/README.txt -P ${CMAKE_CURRENT_SOURCE_DIR}/release.cmake)
