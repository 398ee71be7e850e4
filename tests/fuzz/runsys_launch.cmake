# The shell launcher's launch fuzz targets: the PATH element reader, the program-file
# search over a scripted file system, and the child's command line.
add_fuzz_target(runsys_path_element_fuzz
    PROGRAM runsys
    SOURCES path_element.cpp)

add_fuzz_target(runsys_search_fuzz
    PROGRAM runsys
    SOURCES launch.cpp path_element.cpp char_search.cpp environment.cpp handle_slots.cpp
            inherited_table.cpp error_kind.cpp lead_bytes.cpp startup_failure.cpp heap.cpp
            text.cpp)

add_fuzz_target(runsys_command_fuzz
    PROGRAM runsys
    SOURCES entry.cpp shell.cpp launch.cpp path_element.cpp char_search.cpp environment.cpp
            handle_slots.cpp inherited_table.cpp error_kind.cpp lead_bytes.cpp
            startup_failure.cpp heap.cpp text.cpp)
