# runsys's sources, named here and nowhere else: the Windows build links them into the
# program, and the native build compiles the same files against the Win32 stand-in for the
# unit tests and the fuzz targets. A new source file is added to this list alone.
#
# RUNSYS_SOURCES: the program's code, in the order the program links it. RUNSYS_WINDOWS_SOURCES:
# what only the freestanding Windows program needs (the compiler's helpers the C runtime
# would otherwise lend, and the version information).
set(RUNSYS_SOURCES
    start.cpp main.cpp shell.cpp launch.cpp path_element.cpp char_search.cpp environment.cpp
    handle_slots.cpp inherited_table.cpp error_kind.cpp split.cpp lead_bytes.cpp
    startup_failure.cpp heap.cpp text.cpp)
set(RUNSYS_WINDOWS_SOURCES builtins.cpp runsys.rc)
list(TRANSFORM RUNSYS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM RUNSYS_WINDOWS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
