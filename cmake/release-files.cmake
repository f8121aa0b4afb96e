# Run by CPack once the zip is made, and before CPack copies it from its
# work folder into CPACK_PACKAGE_DIRECTORY.  It writes the zip again with
# its files in the order of their names, and then, beside where the zip
# goes, its SHA-256, as sha256sum prints it, and, where
# FERNHOLLOW_RELEASE_URL names the folder it will be published in and
# FERNHOLLOW_HOMEPAGE the project's home, the winget and Scoop manifests
# for it.

# A zip keeps the numeric user and group of each file, which belong to
# whoever packs it.  In a user namespace of its own the packer is root, and
# so is the owner of each file it made: every packer writes 0, as root
# does.  Where the system allows no such namespace, as in a chroot or many
# containers, fakeroot makes the files seem root's, where it is installed;
# else the zip keeps the packer's numbers.
find_program(unshare unshare)
find_program(fakeroot fakeroot)
set(as_root)
if(unshare)
  execute_process(COMMAND ${unshare} --map-root-user true RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
  if(NOT refused)
    set(as_root ${unshare} --map-root-user)
  endif()
endif()
if(NOT as_root AND fakeroot)
  set(as_root ${fakeroot})
endif()
if(NOT as_root)
  execute_process(COMMAND id -u OUTPUT_VARIABLE packer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(packer AND NOT packer STREQUAL "0")
    message(STATUS "The zip records user ${packer} as the owner of its files, as no user namespace can be made here (unshare --map-root-user) and fakeroot is not installed: a zip packed as root differs")
  endif()
endif()

foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  # CPack adds the files in the order the file system lists them, which
  # differs between machines: ext4 orders them by a hash seeded per file
  # system.  CMake's own tar writes them in the order given, with the same
  # times (SOURCE_DATE_EPOCH, set for CPack) and permissions.
  file(GLOB files RELATIVE ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
  list(SORT files)
  file(REMOVE ${zip})
  execute_process(COMMAND ${as_root} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${files}
    WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not write ${zip} again")
  endif()

  get_filename_component(zip_name ${zip} NAME)
  set(zip_folder ${CPACK_PACKAGE_DIRECTORY})
  file(SHA256 ${zip} zip_sha256)
  file(WRITE ${zip_folder}/${zip_name}.sha256 "${zip_sha256}  ${zip_name}\n")

  set(missing)
  if(NOT CPACK_FERNHOLLOW_RELEASE_URL)
    list(APPEND missing "FERNHOLLOW_RELEASE_URL, the https:// folder where the zip will be published,")
  endif()
  if(NOT CPACK_FERNHOLLOW_HOMEPAGE)
    list(APPEND missing "FERNHOLLOW_HOMEPAGE, the project's https:// home page,")
  endif()
  if(missing)
    list(LENGTH missing count)
    list(JOIN missing " and " missing)
    if(count EQUAL 1)
      message(STATUS "No winget or Scoop manifests: ${missing} is not set")
    else()
      message(STATUS "No winget or Scoop manifests: ${missing} are not set")
    endif()
    continue()
  endif()
  foreach(url CPACK_FERNHOLLOW_RELEASE_URL CPACK_FERNHOLLOW_HOMEPAGE)
    if(NOT ${url} MATCHES "^https://")
      string(REPLACE CPACK_ "" name ${url})
      message(FATAL_ERROR "${name} must be an https:// address, not ${${url}}")
    endif()
  endforeach()
  string(REGEX REPLACE "/+$" "" release_url "${CPACK_FERNHOLLOW_RELEASE_URL}")
  string(REGEX REPLACE "/+$" "" homepage "${CPACK_FERNHOLLOW_HOMEPAGE}")
  set(version ${CPACK_PACKAGE_VERSION})
  set(zip_url ${release_url}/${zip_name})
  string(TOUPPER ${zip_sha256} zip_sha256_upper)  # as winget's own manifests write it
  set(publisher ${CPACK_FERNHOLLOW_PUBLISHER})
  set(copyright ${CPACK_FERNHOLLOW_COPYRIGHT})
  set(YTDLP_MIN ${CPACK_FERNHOLLOW_YTDLP_MIN})
  set(DENO_MIN ${CPACK_FERNHOLLOW_DENO_MIN})
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)  # of SOURCE_DATE_EPOCH, the commit's
  # The licence that the zip holds stands beside it too, for the manifests
  # to name where it is published.
  set(license_url ${release_url}/LICENSE.txt)
  # Scoop's checkver finds the newest version: on GitHub from its
  # releases; elsewhere on the home page, which then names the zip, by the
  # pattern that its own template holds as JSON.  Its autoupdate takes the
  # address of the zip and of its SHA-256 with the new version in place of
  # this one.
  if(homepage MATCHES "^https://github\\.com/[^/]+/[^/]+$")
    set(checkver "\"github\"")
  else()
    file(READ ${CPACK_FERNHOLLOW_MANIFESTS}/scoop-checkver.json checkver)
    string(CONFIGURE "${checkver}" checkver @ONLY)
    string(STRIP "${checkver}" checkver)
  endif()
  string(REPLACE "${version}" "$version" autoupdate_url "${zip_url}")
  file(GLOB templates ${CPACK_FERNHOLLOW_MANIFESTS}/*.in)
  foreach(template IN LISTS templates)
    get_filename_component(manifest ${template} NAME_WLE)
    configure_file(${template} ${zip_folder}/${manifest} @ONLY)
  endforeach()
  # What was filled in must leave Scoop's manifest JSON, as Scoop reads it.
  file(READ ${zip_folder}/fernhollow_tracks.json scoop)
  string(JSON read_version ERROR_VARIABLE not_json GET "${scoop}" version)
  if(not_json OR NOT read_version STREQUAL version)
    message(FATAL_ERROR "fernhollow_tracks.json is no Scoop manifest of version ${version}: ${not_json}")
  endif()
endforeach()
