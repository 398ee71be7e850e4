# Release packages, each a ZIP the same byte for byte wherever and whenever one commit is
# built with the same tools, listed in a SHA256SUMS file beside them:
#   launchers-<version>-<arch>.zip           the release: both programs, the Windows users'
#                                            guides (docs/windows), the licence and
#                                            BUILDINFO.txt (what made it)
#   launchers-<version>-<arch>-selftest.zip  the self-test: the very same two programs, the
#                                            self-test's guides (docs/windows/SELFTEST*.txt),
#                                            what tests/selftest lists (the self-test program
#                                            and what it needs), the licence and BUILDINFO.txt
# cmake --build --preset win32 --target package
#   ->  both ZIPs and SHA256SUMS in build/win32, the version being the release's (project() in
#       the top CMakeLists.txt)
#
# Each ZIP is a CPack component of its own (one archive per component), installed into a top
# folder named as the ZIP, which the ZIP then lists as an entry too: CPack's own top folder
# would carry the release's name in both. A file that both hold is installed once per
# component, from the same built file, so the programs in the self-test ZIP are the
# release's own bytes.
set(package_version ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PACKAGE_ARCHITECTURE win64)
else()
  set(PACKAGE_ARCHITECTURE win32)
endif()
math(EXPR package_bits "${CMAKE_SIZEOF_VOID_P} * 8")
set(package_windows "${package_bits}-bit Windows (${PACKAGE_ARCHITECTURE})")
set(release_name launchers-${package_version}-${PACKAGE_ARCHITECTURE})
set(selftest_name ${release_name}-selftest)

# Notepad on older Windows wants CR LF; the guides are stored that way, the licence is not.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REPLACE "\n" "\r\n" license_text "${license_text}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/LICENSE.txt CONTENT "@license_text@" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# BUILDINFO.txt: the commit and the tools that made the package, under its own title.
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
function(install_buildinfo component folder title)
  install(CODE "
    set(BUILDINFO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(BUILDINFO_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
    set(BUILDINFO_FOLDER \"${folder}\")
    set(BUILDINFO_TITLE \"${title}\")
    set(BUILDINFO_PRESET ${PACKAGE_ARCHITECTURE})
    set(BUILDINFO_COMPILER \"${CMAKE_CXX_COMPILER}\")
    set(BUILDINFO_LINKER \"${CMAKE_LINKER}\")
    set(BUILDINFO_STRIP_NONDETERMINISM \"${STRIP_NONDETERMINISM}\")"
    COMPONENT ${component})
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/buildinfo.cmake COMPONENT ${component})
endfunction()

# The release.
install(TARGETS runvia runsys RUNTIME DESTINATION ${release_name} COMPONENT release)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows/README.txt
              ${PROJECT_SOURCE_DIR}/docs/windows/README-ja.txt
              ${CMAKE_BINARY_DIR}/LICENSE.txt
        DESTINATION ${release_name} COMPONENT release)
install_buildinfo(release ${release_name} "launchers ${package_version} for ${package_windows}")

# The self-test. Its programs come as $<TARGET_FILE:...>, other files as paths.
install(TARGETS runvia runsys RUNTIME DESTINATION ${selftest_name} COMPONENT selftest)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows/SELFTEST.txt
              ${PROJECT_SOURCE_DIR}/docs/windows/SELFTEST-ja.txt
              ${CMAKE_BINARY_DIR}/LICENSE.txt
        DESTINATION ${selftest_name} COMPONENT selftest)
get_property(selftest_files GLOBAL PROPERTY LAUNCHERS_SELFTEST_FILES)
foreach(file ${selftest_files})
  if(file MATCHES "^\\$<TARGET_FILE:" OR file MATCHES "\\.exe$")
    install(PROGRAMS ${file} DESTINATION ${selftest_name} COMPONENT selftest)
  else()
    install(FILES ${file} DESTINATION ${selftest_name} COMPONENT selftest)
  endif()
endforeach()
install_buildinfo(selftest ${selftest_name}
                  "launchers ${package_version} self-test for ${package_windows}")

# Everything the ZIPs hold, and nothing else: a build of just this target and then of
# package makes them, where CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY and
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY keep package from building the rest first (as
# tests/package/reproducible.py does, twice).
set(package_targets runvia runsys)
foreach(file ${selftest_files})
  if(file MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
    list(APPEND package_targets ${CMAKE_MATCH_1})
  endif()
endforeach()
add_custom_target(package_contents DEPENDS ${package_targets} selftest_cases selftest_sums)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME launchers)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_FILE_NAME ${release_name})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release selftest)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME ${release_name})
set(CPACK_ARCHIVE_SELFTEST_FILE_NAME ${selftest_name})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

# CPack writes file times, owners and modes as it finds them; Debian's strip-nondeterminism
# then sets them all to fixed values and sorts the entries (cmake/package-finish.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-finish.cmake)
set(CPACK_LAUNCHERS_STRIP_NONDETERMINISM ${STRIP_NONDETERMINISM})
set(CPACK_LAUNCHERS_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
