# Every test's scratch inside this build tree: temporary folders (TMPDIR) in tmp/ and
# Python's byte code (PYTHONPYCACHEPREFIX) in pycache/. A test ended by a signal or a
# time-out then leaves nothing in /tmp, and Python writes no __pycache__ into the sources;
# rm -rf build removes it all.
#
# ctest includes the file written here whenever it reads this tree's tests: the folder is
# made there and then (Python's tempfile would quietly fall back to /tmp without it), and
# the variables, set in ctest's own environment, reach every test it starts, the ones
# GoogleTest's discovery adds among them.
set(test_tmpdir ${CMAKE_BINARY_DIR}/tmp)
set(test_pycache ${CMAKE_BINARY_DIR}/pycache)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-scratch.cmake CONTENT [[
file(MAKE_DIRECTORY "@test_tmpdir@")
set(ENV{TMPDIR} "@test_tmpdir@")
set(ENV{PYTHONPYCACHEPREFIX} "@test_pycache@")
]] @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/test-scratch.cmake)
# The same for the Python that runs while CMake configures (the Wine tests' groups).
set(ENV{PYTHONPYCACHEPREFIX} ${test_pycache})
