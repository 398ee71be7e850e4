# Run by CPack after it has written the ZIP (CPACK_POST_BUILD_SCRIPTS): makes the ZIP
# reproducible and writes SHA256SUMS beside it.
#
# Every entry gets the time SOURCE_DATE_EPOCH when it is set, else the last commit's time,
# else a fixed date (a source tree without git), so that the ZIP depends on the sources
# alone, not on when or where they were checked out or built.
if(NOT CPACK_LAUNCHERS_STRIP_NONDETERMINISM)
  message(FATAL_ERROR "strip-nondeterminism not found: install Debian's package "
                      "strip-nondeterminism and configure again")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
  set(epoch_source "SOURCE_DATE_EPOCH")
elseif(EXISTS ${CPACK_LAUNCHERS_SOURCE_DIR}/.git)
  execute_process(COMMAND git -C ${CPACK_LAUNCHERS_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(epoch_source "the last commit")
else()
  set(epoch 1767225600)  # 2026-01-01 00:00:00 UTC
  set(epoch_source "no git: a fixed date")
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "file time '${epoch}' (from ${epoch_source}) is not a number")
endif()
message(STATUS "ZIP entry times: ${epoch} (${epoch_source})")

foreach(package ${CPACK_PACKAGE_FILES})
  # ZIP times are local times: written in UTC, they do not depend on the builder's zone.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          ${CPACK_LAUNCHERS_STRIP_NONDETERMINISM} --type zip --timestamp ${epoch}
                          ${package}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(SHA256 ${package} hash)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
# CPack copies the finished ZIP from its work folder to CPACK_PACKAGE_DIRECTORY next.
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
