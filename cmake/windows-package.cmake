# The Windows program as it is released: a version resource from the
# project's version, and a package target that makes
# fernhollow_tracks-<version>-win64.zip (the program, its licence and a
# README), the zip's SHA-256 beside it, and, given the folder where the zip
# will be published, the winget and Scoop manifests that install it.
#
# The same commit gives the same zip, byte for byte, whatever the build
# folder, the time, the umask and the time zone: every time in it is the
# commit's, every path in the program is relative, and the program is
# stripped.

set(FERNHOLLOW_RELEASE_URL "" CACHE STRING
  "The https:// folder where the zip will be published; with FERNHOLLOW_HOMEPAGE, the package target writes the winget and Scoop manifests for it")
set(FERNHOLLOW_HOMEPAGE "" CACHE STRING
  "The project's https:// home page, which the winget and Scoop manifests name")

# The least versions of yt-dlp and deno that the program needs, for
# README.txt and the manifests, as start reads them.
set(least_versions ${PROJECT_SOURCE_DIR}/setup/least-versions.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${least_versions})
file(STRINGS ${least_versions} least REGEX "^(YTDLP|DENO)_MIN=")
foreach(line IN LISTS least)
  string(REGEX MATCH "^([A-Z_]+)=(.+)$" matched "${line}")
  set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

# Who publishes the program, as LICENSE says it: the version resource and
# the manifests name the same.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright REGEX "^Copyright \\(c\\) [0-9]+ .+" LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9]+ " "" publisher "${copyright}")

# The time that stands for the build: SOURCE_DATE_EPOCH where the builder
# sets it, else the date of the commit built, else, outside a git
# checkout, a fixed one.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
  if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
    message(STATUS "git cannot tell the time of the commit; the Windows package takes 2026-12-12")
  endif()
  set(source_date_epoch 1797033600)  # 2026-12-12, when 1.0.0 was set
endif()

enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/src/fernhollow_tracks.rc.in
  ${PROJECT_BINARY_DIR}/fernhollow_tracks.rc @ONLY)
target_sources(fernhollow_tracks PRIVATE ${PROJECT_BINARY_DIR}/fernhollow_tracks.rc)

if(MINGW)
  target_compile_options(fernhollow_tracks PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  target_link_options(fernhollow_tracks PRIVATE $<$<CONFIG:Release>:-s>)
  # ld takes the PE header's time stamp from SOURCE_DATE_EPOCH.  Not 0:
  # some antivirus engines take a zero time stamp for a packer's mark.
  set_target_properties(fernhollow_tracks PROPERTIES
    CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${source_date_epoch}")
endif()

if(CMAKE_VERSION VERSION_LESS 3.21)
  message(STATUS "No package target: the zip, made the same by every build, needs CMake 3.21 or later")
  return()
endif()

# The zip holds its files at the top, with Windows' line ends in the texts.
install(TARGETS fernhollow_tracks RUNTIME DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-readme.txt ${PROJECT_BINARY_DIR}/README.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

# CPack writes the zip itself.  Its times come from SOURCE_DATE_EPOCH, and
# a zip keeps them twice: in UTC, and in the local time of the machine
# that wrote it, which is then made UTC too.
file(WRITE ${PROJECT_BINARY_DIR}/package-times.cmake
  "set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})\nset(ENV{TZ} UTC)\n")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package-times.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/release-files.cmake)
set(CPACK_FERNHOLLOW_RELEASE_URL ${FERNHOLLOW_RELEASE_URL})
set(CPACK_FERNHOLLOW_HOMEPAGE ${FERNHOLLOW_HOMEPAGE})
set(CPACK_FERNHOLLOW_PUBLISHER "${publisher}")
set(CPACK_FERNHOLLOW_COPYRIGHT "${copyright}")
set(CPACK_FERNHOLLOW_YTDLP_MIN ${YTDLP_MIN})
set(CPACK_FERNHOLLOW_DENO_MIN ${DENO_MIN})
set(CPACK_FERNHOLLOW_MANIFESTS ${PROJECT_SOURCE_DIR}/cmake/manifests)
include(CPack)
