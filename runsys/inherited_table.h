// The table of open handles a parent passes to its child through the start-up record:
// a 32-bit little-endian count N, then N flag bytes, then N handles of handle_width
// bytes each (4 in 32-bit programs, 8 in 64-bit ones), little-endian and unaligned.
#pragma once

#include <stddef.h>
#include <windows.h>

// The count field, and how many entries can be read from size bytes without reading
// past them: none for a table shorter than the count field or a negative count, and
// at most the first max_entries.
struct TableEntries {
  int count;    // N as written: it places the handles
  int readable; // entries 0 .. readable-1 lie wholly inside the bytes
};
TableEntries inherited_table_entries(const unsigned char *table, size_t size, size_t handle_width,
                                     int max_entries);

void read_inherited_entry(const unsigned char *table, int count, int index, size_t handle_width,
                          unsigned char *flags, HANDLE *handle);

size_t inherited_table_size(int count, size_t handle_width);
// Writes the count field; entries are written one by one.
void write_inherited_count(unsigned char *table, int count);
void write_inherited_entry(unsigned char *table, int count, int index, size_t handle_width,
                           unsigned char flags, HANDLE handle);
