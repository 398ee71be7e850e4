// Fuzzes the inherited handle table: the reader on arbitrary bytes at both of its own
// handle widths (the layout it picks from the table's size), the start-up that fills the
// handle-slot table from it, and the table written back for a child.
//
// Input: byte 0 picks the allocation that fails during start-up (bits 0-1: none, the
// 2nd, 3rd or 4th), whether cbReserved2 is cut to byte 1 (bit 2), and the file type of
// the three standard handles (bits 3-4: unknown, disk, character device, pipe). The bytes
// from 2 on are the table, in a buffer of exactly their size. Handles 1, 2 and 3 are a
// disk file, a character device and a pipe; every other handle has type 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fresh_world.h"
#include "fuzz_check.h"
#include "handle_slots.h"
#include "inherited_table.h"
#include "stand_in.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint64_t little_endian(const unsigned char *bytes, size_t width) {
  std::uint64_t value = 0;
  for (size_t i = width; i-- > 0;)
    value = value << 8 | bytes[i];
  return value;
}

// The layout a parent of either width writes: handles of 4 bytes when the table is exactly
// 4 + 5N bytes long, of 8 when it is exactly 4 + 9N; otherwise the reader's own width.
size_t layout_width(const Bytes &table, size_t own_width) {
  if (table.size() < 4)
    return own_width;
  std::int64_t count = (std::int32_t)little_endian(table.data(), 4);
  std::int64_t size = (std::int64_t)table.size();
  if (count > 0 && size == 4 + 5 * count)
    return 4;
  if (count > 0 && size == 4 + 9 * count)
    return 8;
  return own_width;
}

// The handle a reader of own_width makes of a stored value: when either the table or the
// reader holds handles in 32 bits, the low 32 bits with bit 31 copied into the bits above
// (all ones stays all ones); otherwise the value itself.
HANDLE expected_handle(std::uint64_t stored, size_t width, size_t own_width) {
  if (width == 8 && own_width == 8)
    return (HANDLE)(std::uintptr_t)stored;
  std::uint64_t low = stored & 0xFFFFFFFF;
  std::uint64_t high = (low & 0x80000000) != 0 ? 0xFFFFFFFF00000000 : 0;
  return (HANDLE)(std::uintptr_t)(high | low);
}

// The reader takes exactly the entries that wholly fit in the layout the size shows, never
// more than the count or the cap, and reads nothing beyond the bytes (the sanitizer
// watches the buffer's end).
int check_reader(const Bytes &table, size_t own_width, int cap) {
  TableEntries entries = inherited_table_entries(table.data(), table.size(), own_width, cap);
  if (table.size() < 4) {
    check(entries.readable == 0, "no entry from a table shorter than its count");
    return 0;
  }
  std::int32_t count = (std::int32_t)little_endian(table.data(), 4);
  if (count <= 0) {
    check(entries.readable == 0, "no entry for a count of 0 or less");
    return 0;
  }
  check(entries.count == count, "count as written");
  size_t width = layout_width(table, own_width);
  check(entries.width == width, "layout from the size");
  auto fits = [&](std::uint64_t n) { return 4 + (std::uint64_t)count + n * width <= table.size(); };
  std::uint64_t most = count < cap ? count : cap;
  check(entries.readable >= 0 && (std::uint64_t)entries.readable <= most, "within count and cap");
  check(entries.readable == 0 || fits(entries.readable),
        "taken entries lie wholly inside the bytes");
  check((std::uint64_t)entries.readable == most || !fits(entries.readable + 1),
        "every entry that fits is taken");
  for (int i = 0; i < entries.readable; i++) {
    unsigned char flags;
    HANDLE handle;
    read_inherited_entry(table.data(), &entries, i, &flags, &handle);
    check(flags == table[4 + i], "flag byte as written");
    std::uint64_t stored = little_endian(table.data() + 4 + count + (size_t)i * width, width);
    check(handle == expected_handle(stored, width, own_width), "handle as written");
  }
  return entries.readable;
}

// Writes the entries the reader took into a table of their own and reads it back; a
// table that held exactly those entries comes out byte for byte.
// The writer keeps the width it is given (the reader's own), whatever the layout read.
void check_writer(const Bytes &table, size_t own_width, int readable) {
  Bytes written(inherited_table_size(readable, own_width));
  check(written.size() == 4 + (size_t)readable * (1 + own_width), "size of the written table");
  write_inherited_count(written.data(), readable);
  std::int32_t count = readable > 0 ? (std::int32_t)little_endian(table.data(), 4) : 0;
  TableEntries entries = inherited_table_entries(table.data(), table.size(), own_width, 2048);
  std::vector<HANDLE> handles;
  for (int i = 0; i < readable; i++) {
    unsigned char flags;
    HANDLE handle;
    read_inherited_entry(table.data(), &entries, i, &flags, &handle);
    handles.push_back(handle);
    write_inherited_entry(written.data(), readable, i, own_width, flags, handle);
  }
  check(check_reader(written, own_width, 1 << 30) == readable, "written entries read back");
  TableEntries back = inherited_table_entries(written.data(), written.size(), own_width, 1 << 30);
  for (int i = 0; i < readable; i++) {
    unsigned char flags;
    HANDLE handle;
    read_inherited_entry(written.data(), &back, i, &flags, &handle);
    check(handle == handles[i], "handle read back as taken");
  }
  if (readable > 0 && count == readable && table.size() == written.size())
    check(written == table, "written bytes equal the original");
}

DWORD file_type(HANDLE handle) {
  auto found = stand_in::world().file_types.find(handle);
  return found == stand_in::world().file_types.end() ? FILE_TYPE_UNKNOWN : found->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 2 + 0xFFFF)
    return 0;
  Bytes table(data + 2, data + size);
  table.shrink_to_fit();

  for (size_t width : {4u, 8u})
    check_writer(table, width, check_reader(table, width, 2048));

  // Start-up, through the stand-in's start-up record; the native handles are 8 bytes.
  FreshWorld fresh_world;
  stand_in::World &world = stand_in::world();
  static const int failing[] = {0, 2, 3, 4};
  world.fail_allocation = failing[data[0] & 3];
  size_t visible = table.size();
  if ((data[0] & 4) && data[1] != 0 && data[1] < table.size()) {
    visible = data[1];
    world.startup_reserved_size = data[1];
  }
  world.startup_reserved = table;
  world.startup_reserved.shrink_to_fit();
  DWORD standard_type = (data[0] >> 3) & 3;
  for (int i = 0; i < 3; i++)
    world.file_types[world.std_handles[i]] = standard_type;
  for (DWORD type = 1; type <= 3; type++)
    world.file_types[(HANDLE)(std::uintptr_t)type] = type;

  fill_handle_slots();

  // Entries are taken as far as slots could be had: one block of 32 at first, then one
  // more per allocation until the failing one.
  Bytes seen(table.begin(), table.begin() + visible);
  int readable = seen.empty() ? 0 : check_reader(seen, sizeof(HANDLE), 2048);
  int blocks = readable <= 32 ? 1 : (readable + 31) / 32;
  if (world.fail_allocation >= 2 && blocks >= world.fail_allocation)
    blocks = world.fail_allocation - 1;
  check(handle_slot_count() == 32 * blocks, "blocks for the parent's entries");
  int taken = readable < 32 * blocks ? readable : 32 * blocks;
  int count = seen.size() >= 4 ? (std::int32_t)little_endian(seen.data(), 4) : 0;
  size_t width = layout_width(seen, sizeof(HANDLE));

  for (int i = 0; i < handle_slot_count(); i++) {
    const HandleSlot *slot = handle_slot(i);
    bool from_parent = false;
    unsigned char flags = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (i < taken) {
      flags = seen[4 + i];
      std::uint64_t stored = little_endian(seen.data() + 4 + count + (size_t)i * width, width);
      handle = expected_handle(stored, width, sizeof(HANDLE));
      from_parent = handle != INVALID_HANDLE_VALUE && (flags & 0x01) &&
                    ((flags & 0x08) || file_type(handle) != FILE_TYPE_UNKNOWN);
    }
    if (from_parent) {
      check(slot->flags == (i < 3 ? flags | 0x80 : flags), "parent's flags taken");
      check(slot->handle == handle, "parent's handle taken");
    } else if (i < 3) {
      static const unsigned char kind[] = {0xC1, 0x81, 0xC1, 0x89};
      check(slot->flags == kind[standard_type], "standard handle marked by its kind");
      check(slot->handle ==
                (standard_type == FILE_TYPE_UNKNOWN ? INVALID_HANDLE_VALUE : world.std_handles[i]),
            "standard handle kept when usable");
    } else {
      check(slot->flags == 0 && slot->handle == INVALID_HANDLE_VALUE, "slot left free");
    }
  }

  // The table for a child: every slot up to the last one in use, as the slot holds it,
  // except that slots not to be passed on go as free.
  size_t child_size;
  unsigned char *child = build_inherited_table(&child_size);
  if (child == nullptr) {
    check(world.allocations == world.fail_allocation, "writer fails only without memory");
    return 0;
  }
  int in_use = 0;
  for (int i = 0; i < handle_slot_count(); i++)
    if (handle_slot(i)->flags != 0)
      in_use = i + 1;
  Bytes written(child, child + child_size);
  check(child_size == 4 + (size_t)in_use * (1 + sizeof(HANDLE)), "child's table in own width");
  check(check_reader(written, sizeof(HANDLE), 1 << 30) == in_use, "child gets every slot in use");
  for (int i = 0; i < in_use; i++) {
    const HandleSlot *slot = handle_slot(i);
    bool passed = !(slot->flags & 0x10);
    check(written[4 + i] == (passed ? slot->flags : 0), "child's flag byte");
    std::uint64_t handle =
        little_endian(written.data() + 4 + in_use + (size_t)i * sizeof(HANDLE), sizeof(HANDLE));
    check(handle == (passed ? (std::uint64_t)(std::uintptr_t)slot->handle : ~std::uint64_t(0)),
          "child's handle");
  }
  return 0;
}
