# Release packages: a ZIP with both programs, the README and the licence.
# cmake --build --preset win32 --target package  ->  build/win32/launchers-<version>-win32.zip
install(TARGETS runvia runsys RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PACKAGE_ARCHITECTURE win64)
else()
  set(PACKAGE_ARCHITECTURE win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME launchers)
set(CPACK_PACKAGE_VERSION 1.00)
set(CPACK_PACKAGE_FILE_NAME launchers-1.00-${PACKAGE_ARCHITECTURE})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
