# Release packages: a ZIP with both programs, the Windows users' guides (docs/windows), the
# licence and BUILDINFO.txt (what made it), the same byte for byte wherever and whenever one
# commit is built with the same tools, and a SHA256SUMS file beside it.
# cmake --build --preset win32 --target package
#   ->  build/win32/launchers-<version>-win32.zip and build/win32/SHA256SUMS, the version being
#       the release's (project() in the top CMakeLists.txt)
install(TARGETS runvia runsys RUNTIME DESTINATION .)

# Notepad on older Windows wants CR LF; the guides are stored that way, the licence is not.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REPLACE "\n" "\r\n" license_text "${license_text}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/LICENSE.txt CONTENT "@license_text@" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows/README.txt
              ${PROJECT_SOURCE_DIR}/docs/windows/README-ja.txt
              ${CMAKE_BINARY_DIR}/LICENSE.txt
        DESTINATION .)

set(package_version ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PACKAGE_ARCHITECTURE win64)
else()
  set(PACKAGE_ARCHITECTURE win32)
endif()
math(EXPR package_bits "${CMAKE_SIZEOF_VOID_P} * 8")
set(package_title
    "launchers ${package_version} for ${package_bits}-bit Windows (${PACKAGE_ARCHITECTURE})")

# BUILDINFO.txt: the commit and the tools that made this package.
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
install(CODE "
  set(BUILDINFO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(BUILDINFO_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(BUILDINFO_TITLE \"${package_title}\")
  set(BUILDINFO_PRESET ${PACKAGE_ARCHITECTURE})
  set(BUILDINFO_COMPILER \"${CMAKE_CXX_COMPILER}\")
  set(BUILDINFO_LINKER \"${CMAKE_LINKER}\")
  set(BUILDINFO_STRIP_NONDETERMINISM \"${STRIP_NONDETERMINISM}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/buildinfo.cmake)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME launchers)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_FILE_NAME launchers-${package_version}-${PACKAGE_ARCHITECTURE})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

# CPack writes file times, owners and modes as it finds them; Debian's strip-nondeterminism
# then sets them all to fixed values and sorts the entries (cmake/package-finish.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-finish.cmake)
set(CPACK_LAUNCHERS_STRIP_NONDETERMINISM ${STRIP_NONDETERMINISM})
set(CPACK_LAUNCHERS_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
