# The shell launcher's start-up fuzz targets: command-line splitting with its lead-byte
# table, and the inherited handle table with the handle slots filled from it.
add_fuzz_target(runsys_split_fuzz
    PROGRAM runsys
    SOURCES split.cpp lead_bytes.cpp heap.cpp startup_failure.cpp text.cpp)

add_fuzz_target(runsys_inherited_table_fuzz
    PROGRAM runsys
    SOURCES handle_slots.cpp inherited_table.cpp heap.cpp startup_failure.cpp text.cpp)
