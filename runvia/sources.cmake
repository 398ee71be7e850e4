# runvia's sources, named here and nowhere else: the Windows build links them into the
# program, and the native build compiles the same files against the Win32 stand-in for the
# unit tests and the fuzz targets. A new source file is added to this list alone.
#
# RUNVIA_SOURCES: the program's code, in the order the program links it. RUNVIA_WINDOWS_SOURCES:
# what only the freestanding Windows program needs (the compiler's helpers the C runtime
# would otherwise lend, and the version information).
set(RUNVIA_SOURCES start.cpp main.cpp launch.cpp split.cpp stderr.cpp heap.cpp text.cpp)
set(RUNVIA_WINDOWS_SOURCES builtins.cpp runvia.rc)
list(TRANSFORM RUNVIA_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM RUNVIA_WINDOWS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
