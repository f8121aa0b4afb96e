# Run by CPack once the zip is made, and before CPack copies it from its
# work folder into CPACK_PACKAGE_DIRECTORY.  It writes the zip again with
# its files in the order of their names, and then, beside where the zip
# goes, its SHA-256, as sha256sum prints it, and, where
# FERNHOLLOW_RELEASE_URL names the folder it will be published in, the
# winget and Scoop manifests for it.

foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  # CPack adds the files in the order the file system lists them, which
  # differs between machines: ext4 orders them by a hash seeded per file
  # system.  CMake's own tar writes them in the order given, with the same
  # times (SOURCE_DATE_EPOCH, set for CPack) and permissions.
  file(GLOB files RELATIVE ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
  list(SORT files)
  file(REMOVE ${zip})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${files}
    WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not write ${zip} again")
  endif()

  get_filename_component(zip_name ${zip} NAME)
  set(zip_folder ${CPACK_PACKAGE_DIRECTORY})
  file(SHA256 ${zip} zip_sha256)
  file(WRITE ${zip_folder}/${zip_name}.sha256 "${zip_sha256}  ${zip_name}\n")

  if(NOT CPACK_FERNHOLLOW_RELEASE_URL)
    message(STATUS "No winget or Scoop manifests: FERNHOLLOW_RELEASE_URL, the https:// folder where the zip will be published, is not set")
    continue()
  endif()
  if(NOT CPACK_FERNHOLLOW_RELEASE_URL MATCHES "^https://")
    message(FATAL_ERROR "FERNHOLLOW_RELEASE_URL must be an https:// folder, not ${CPACK_FERNHOLLOW_RELEASE_URL}")
  endif()
  string(REGEX REPLACE "/+$" "" release_url "${CPACK_FERNHOLLOW_RELEASE_URL}")
  set(zip_url ${release_url}/${zip_name})
  string(TOUPPER ${zip_sha256} zip_sha256_upper)  # as winget's own manifests write it
  set(version ${CPACK_PACKAGE_VERSION})
  file(GLOB templates ${CPACK_FERNHOLLOW_MANIFESTS}/*.in)
  foreach(template IN LISTS templates)
    get_filename_component(manifest ${template} NAME_WLE)
    configure_file(${template} ${zip_folder}/${manifest} @ONLY)
  endforeach()
endforeach()
