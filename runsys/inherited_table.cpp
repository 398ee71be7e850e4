#include "inherited_table.h"

#include <stdint.h>

// The table names no width: a 32-bit parent writes 4-byte handles (4 + 5N bytes in all), a
// 64-bit one 8-byte handles (4 + 9N), and runsys of either width may be started by either.
// For N above 0 the two sizes never meet, so a table of exactly one of them is read at that
// width. A table of any other size, cut short or with bytes to spare, is read at the
// reader's own width, the one it would have written itself, as far as its bytes go.
static size_t table_width(size_t size, int count, size_t own_width) {
  uint64_t n = (uint64_t)count;
  if ((uint64_t)size == 4 + 5 * n)
    return 4;
  if ((uint64_t)size == 4 + 9 * n)
    return 8;
  return own_width;
}

TableEntries inherited_table_entries(const unsigned char *table, size_t size, size_t own_width,
                                     int max_entries) {
  TableEntries entries = {0, 0, own_width, own_width == 4};
  if (size < 4)
    return entries;
  entries.count = (int)((uint32_t)table[0] | (uint32_t)table[1] << 8 | (uint32_t)table[2] << 16 |
                        (uint32_t)table[3] << 24);
  if (entries.count <= 0)
    return entries;
  entries.width = table_width(size, entries.count, own_width);
  entries.narrow = entries.width == 4 || own_width == 4;
  // Entry i's flag byte lies before the handles, so the handle decides whether it fits.
  uint64_t handles_start = 4 + (uint64_t)entries.count;
  uint64_t fit = size < handles_start ? 0 : (size - handles_start) / entries.width;
  uint64_t readable = (uint64_t)entries.count;
  if (readable > fit)
    readable = fit;
  if (readable > (uint64_t)max_entries)
    readable = (uint64_t)max_entries;
  entries.readable = (int)readable;
  return entries;
}

void read_inherited_entry(const unsigned char *table, const TableEntries *entries, int index,
                          unsigned char *flags, HANDLE *handle) {
  *flags = table[4 + index];
  const unsigned char *bytes = table + 4 + (size_t)entries->count + (size_t)index * entries->width;
  uint64_t value = 0;
  for (size_t i = entries->width; i-- > 0;)
    value = value << 8 | bytes[i];
  // Handle values lie in the low 32 bits. Held as 32 bits they widen with their sign, as
  // the system widens 32-bit handles, so all ones stays INVALID_HANDLE_VALUE.
  if (entries->narrow)
    *handle = (HANDLE)(intptr_t)(int32_t)(uint32_t)value;
  else
    *handle = (HANDLE)(uintptr_t)value;
}

size_t inherited_table_size(int count, size_t handle_width) {
  return 4 + (size_t)count * (1 + handle_width);
}

void write_inherited_count(unsigned char *table, int count) {
  for (int i = 0; i < 4; i++)
    table[i] = (unsigned char)((uint32_t)count >> (8 * i));
}

void write_inherited_entry(unsigned char *table, int count, int index, size_t handle_width,
                           unsigned char flags, HANDLE handle) {
  table[4 + index] = flags;
  unsigned char *bytes = table + 4 + count + (size_t)index * handle_width;
  uint64_t value = (uint64_t)(uintptr_t)handle;
  for (size_t i = 0; i < handle_width; i++)
    bytes[i] = (unsigned char)(value >> (8 * i));
}
