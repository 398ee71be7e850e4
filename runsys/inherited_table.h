// The table of open handles a parent passes to its child through the start-up record:
// a 32-bit little-endian count N, then N flag bytes, then N handles, little-endian and
// unaligned. A parent writes handles of its own width (4 bytes in 32-bit programs, 8 in
// 64-bit ones), so a table of exactly 4 + 5N or 4 + 9N bytes is read at that width and
// any other one at the reader's own width.
#pragma once

#include <stddef.h>
#include <windows.h>

// The count field, the layout, and how many entries can be read from size bytes without
// reading past them: none for a table shorter than the count field or a count of 0 or
// less, and at most the first max_entries. own_width is the reader's sizeof(HANDLE).
struct TableEntries {
  int count;    // N as written: it places the handles
  int readable; // entries 0 .. readable-1 lie wholly inside the bytes
  size_t width; // bytes per handle in this table
  bool narrow;  // handles held as 32 bits: a 4-byte table, or a reader with 4-byte handles
};
TableEntries inherited_table_entries(const unsigned char *table, size_t size, size_t own_width,
                                     int max_entries);

// Entry index (below entries->readable) of the table that entries describes.
void read_inherited_entry(const unsigned char *table, const TableEntries *entries, int index,
                          unsigned char *flags, HANDLE *handle);

// The writer uses the width it is given; a program passes its own sizeof(HANDLE).
size_t inherited_table_size(int count, size_t handle_width);
// Writes the count field; entries are written one by one.
void write_inherited_count(unsigned char *table, int count);
void write_inherited_entry(unsigned char *table, int count, int index, size_t handle_width,
                           unsigned char flags, HANDLE handle);
