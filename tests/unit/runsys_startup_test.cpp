// runsys start-up: the inherited handle table (reader and writer, both handle widths, and
// the layout a table's size shows),
// filling the handle-slot table, the environment copy and its lookup, running out of
// memory at each start-up allocation, and the order of the start-up steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>

#include "environment.h"
#include "handle_slots.h"
#include "inherited_table.h"
#include "stand_in.h"
#include "start.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
  unsigned char flags;
  std::uint64_t handle;
};

const std::uint64_t no_handle = ~std::uint64_t(0);

void put_le(Bytes &bytes, std::uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++)
    bytes.push_back((unsigned char)(value >> (8 * i)));
}

// A table as a parent writes it: the count, the flag bytes, the handles.
Bytes table_of(const std::vector<Entry> &entries, size_t width = sizeof(HANDLE)) {
  Bytes bytes;
  put_le(bytes, entries.size(), 4);
  for (const Entry &entry : entries)
    bytes.push_back(entry.flags);
  for (const Entry &entry : entries)
    put_le(bytes, entry.handle, width);
  return bytes;
}

HANDLE handle_of(std::uint64_t value) { return (HANDLE)(std::uintptr_t)value; }

// ---------------------------------------------------------------------------------------
// The table reader on its own, for 4- and 8-byte handles: the reader is told its own width,
// so both builds are covered here. Every table lies in a buffer of exactly its size, so that
// reading past it trips the address sanitizer.

// size bytes: the count field (as far as it fits), then for entry i the flag 0x01 + i
// and the handle 0x1000 + i placed as count_field says, as far as they fit.
Bytes damaged_table(std::int32_t count_field, size_t size, size_t width) {
  Bytes full;
  put_le(full, (std::uint32_t)count_field, 4);
  size_t flags_end = count_field > 0 ? 4 + (size_t)count_field : 4;
  for (size_t i = 0; full.size() < std::min(size, flags_end); i++)
    full.push_back((unsigned char)(0x01 + i));
  for (size_t i = 0; full.size() < size; i++)
    put_le(full, 0x1000 + i, width);
  full.resize(size);
  return full;
}

// At the reader's own width: no size here is exactly that of the other width's layout.
TEST(RunsysInheritedTable, ReadsOnlyWhatFits) {
  for (size_t width : {4u, 8u}) {
    size_t w = width;
    struct {
      const char *what;
      size_t size;
      std::int32_t count_field;
      int readable;
    } cases[] = {
        {"empty", 0, 1, 0},
        {"one byte", 1, 1, 0},
        {"three bytes", 3, 1, 0},
        {"count only", 4, 0, 0},
        {"count 0 with bytes after it", 4 + 5 * w, 0, 0},
        {"negative count", 4 + 5 * w, -1, 0},
        {"most negative count", 4 + 5 * w, INT_MIN, 0},
        {"three whole entries", 4 + 3 + 3 * w, 3, 3},
        {"bytes beyond the last entry", 4 + 3 + 3 * w + 5, 3, 3},
        {"last handle one byte short", 4 + 3 + 3 * w - 1, 3, 2},
        {"one handle", 4 + 3 + w, 3, 1},
        {"first handle one byte short", 4 + 3 + w - 1, 3, 0},
        {"flag bytes cut short", 4 + 2, 3, 0},
        {"count far beyond the bytes", 4 + 1000 + 5 * w + 3, 1000, 5},
        {"largest count", 64, INT_MAX, 0},
        {"more than 2048 entries", 4 + 3000 * (1 + w), 3000, 2048},
        // Every byte of the count counts: with bytes for five entries, a count of 65,541
        // (0x00010005), 0x01000005 or 0x80000005 leaves nothing to read, and 65,541 entries
        // in full are read at their own places.
        {"count 65541 with bytes for five entries", 4 + 5 * (1 + w), 65541, 0},
        {"count 0x01000005 with bytes for five entries", 4 + 5 * (1 + w), 0x01000005, 0},
        {"count 0x80000005 with bytes for five entries", 4 + 5 * (1 + w), (std::int32_t)0x80000005,
         0},
        {"count 65541 with all its entries", 4 + 65541 * (1 + w), 65541, 2048},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", handle width " + std::to_string(width));
      Bytes table = damaged_table(c.count_field, c.size, width);
      TableEntries entries = inherited_table_entries(table.data(), table.size(), width, 2048);
      EXPECT_EQ(entries.readable, c.readable);
      if (c.size >= 4 && c.readable > 0) {
        EXPECT_EQ(entries.count, c.count_field);
        EXPECT_EQ(entries.width, width);
      }
      for (int i = 0; i < entries.readable; i++) {
        unsigned char flags;
        HANDLE handle;
        read_inherited_entry(table.data(), &entries, i, &flags, &handle);
        EXPECT_EQ(flags, (unsigned char)(0x01 + i)) << "entry " << i;
        EXPECT_EQ(handle, handle_of(0x1000 + i)) << "entry " << i;
      }
    }
  }
}

// Handle values for each reader width and table width. All ones stands for no handle in
// either layout; held as 32 bits (a 4-byte table, or a 32-bit reader) a handle is its low
// 32 bits widened with their sign.
TEST(RunsysInheritedTable, HandleValues) {
  const std::vector<std::uint64_t> stored4 = {0xFFFFFFFF, 0x55667788, 0x80001234, 0x7FFFFFFF};
  const std::vector<std::uint64_t> stored8 = {no_handle, 0x1122334455667788, 0x80001234,
                                              0x1FFFFFFFF};
  const HANDLE sign_extended = handle_of(0xFFFFFFFF80001234);
  struct {
    size_t own;
    size_t written;
    std::vector<HANDLE> expected;
  } cases[] = {
      {8,
       8,
       {INVALID_HANDLE_VALUE, handle_of(0x1122334455667788), handle_of(0x80001234),
        handle_of(0x1FFFFFFFF)}},
      {8, 4, {INVALID_HANDLE_VALUE, handle_of(0x55667788), sign_extended, handle_of(0x7FFFFFFF)}},
      {4, 8, {INVALID_HANDLE_VALUE, handle_of(0x55667788), sign_extended, INVALID_HANDLE_VALUE}},
      {4, 4, {INVALID_HANDLE_VALUE, handle_of(0x55667788), sign_extended, handle_of(0x7FFFFFFF)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("own width " + std::to_string(c.own) + ", written at " +
                 std::to_string(c.written));
    const std::vector<std::uint64_t> &stored = c.written == 4 ? stored4 : stored8;
    std::vector<Entry> written;
    written.reserve(stored.size());
    for (std::uint64_t value : stored)
      written.push_back({0x09, value});
    Bytes table = table_of(written, c.written);
    TableEntries entries = inherited_table_entries(table.data(), table.size(), c.own, 2048);
    ASSERT_EQ(entries.readable, (int)stored.size());
    for (int i = 0; i < entries.readable; i++) {
      unsigned char flags;
      HANDLE handle;
      read_inherited_entry(table.data(), &entries, i, &flags, &handle);
      EXPECT_EQ(flags, 0x09) << "entry " << i;
      EXPECT_EQ(handle, c.expected[i]) << "entry " << i;
    }
  }
}

// A parent writes handles of its own width: a table of exactly 4 + 5N or 4 + 9N bytes is
// read in that layout, whatever the reader's own width; a byte more or less and it is read
// at the own width, as far as it fits. (Counts of 0 or less: ReadsOnlyWhatFits.)
TEST(RunsysInheritedTable, LayoutFromTheSize) {
  struct {
    size_t own;
    size_t written; // three entries, handles 0x1000 + i at this width
    int extra;      // bytes added to (or cut from) the exact size
    int cap;
    size_t width;                       // expected
    std::vector<std::uint64_t> handles; // expected, one per readable entry
  } cases[] = {
      {4, 4, 0, 2048, 4, {0x1000, 0x1001, 0x1002}},
      {4, 8, 0, 2048, 8, {0x1000, 0x1001, 0x1002}},
      {8, 4, 0, 2048, 4, {0x1000, 0x1001, 0x1002}},
      {8, 8, 0, 2048, 8, {0x1000, 0x1001, 0x1002}},
      {4, 8, 0, 2, 8, {0x1000, 0x1001}},
      {8, 4, 0, 2, 4, {0x1000, 0x1001}},
      {4, 4, +1, 2048, 4, {0x1000, 0x1001, 0x1002}},
      {4, 4, -1, 2048, 4, {0x1000, 0x1001}},
      {4, 8, +1, 2048, 4, {0x1000, 0, 0x1001}},
      {4, 8, -1, 2048, 4, {0x1000, 0, 0x1001}},
      {8, 8, +1, 2048, 8, {0x1000, 0x1001, 0x1002}},
      {8, 8, -1, 2048, 8, {0x1000, 0x1001}},
      {8, 4, +1, 2048, 8, {0x0000100100001000}},
      {8, 4, -1, 2048, 8, {0x0000100100001000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("own width " + std::to_string(c.own) + ", written at " +
                 std::to_string(c.written) + ", " + std::to_string(c.extra) + " bytes, cap " +
                 std::to_string(c.cap));
    Bytes table = damaged_table(3, 4 + 3 * (1 + c.written) + c.extra, c.written);
    TableEntries entries = inherited_table_entries(table.data(), table.size(), c.own, c.cap);
    EXPECT_EQ(entries.width, c.width);
    ASSERT_EQ(entries.readable, (int)c.handles.size());
    for (int i = 0; i < entries.readable; i++) {
      unsigned char flags;
      HANDLE handle;
      read_inherited_entry(table.data(), &entries, i, &flags, &handle);
      EXPECT_EQ(flags, (unsigned char)(0x01 + i)) << "entry " << i;
      EXPECT_EQ(handle, handle_of(c.handles[i])) << "entry " << i;
    }
  }
}

// The writer lays out the same bytes a parent would, for both widths.
TEST(RunsysInheritedTable, Writes) {
  const std::vector<Entry> entries = {{0xC1, 0x10}, {0x81, 0x14}, {0x00, no_handle}};
  for (size_t width : {4u, 8u}) {
    SCOPED_TRACE(width);
    Bytes expected = table_of(entries, width);
    size_t size = inherited_table_size(3, width);
    ASSERT_EQ(size, expected.size());
    Bytes table(size);
    write_inherited_count(table.data(), 3);
    for (int i = 0; i < 3; i++)
      write_inherited_entry(table.data(), 3, i, width, entries[i].flags,
                            handle_of(entries[i].handle));
    EXPECT_EQ(table, expected);
  }
  // The count field carries all four bytes of the count, low byte first.
  Bytes count(4, 0xAA);
  write_inherited_count(count.data(), 0x12345678);
  EXPECT_EQ(count, (Bytes{0x78, 0x56, 0x34, 0x12}));
  // The 32-bit program's table for a console with standard output in a disk file.
  EXPECT_EQ(table_of({{0xC1, 0x10}, {0x81, 0x14}, {0xC1, 0x18}}, 4),
            (Bytes{3, 0, 0, 0, 0xC1, 0x81, 0xC1, 0x10, 0, 0, 0, 0x14, 0, 0, 0, 0x18, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------
// Filling the handle-slot table at start-up, through the stand-in's start-up record. The
// native build has 8-byte handles, so the parent's tables here use that width unless said.

struct Slot {
  int index;
  unsigned char flags;
  std::uint64_t handle;
};

struct FillCase {
  const char *what;
  Bytes table;
  unsigned reserved_size = 0; // cbReserved2 when it differs from the bytes
  bool reserved_null = false;
  int fail_allocation = 0;
  int slot_count;
  std::vector<Slot> slots; // expected; every other slot is free
};

// Standard handles of the default world: three character devices.
const Slot console_in = {0, 0xC1, 0x10};
const Slot console_out = {1, 0xC1, 0x14};
const Slot console_err = {2, 0xC1, 0x18};

// n entries, all open pipes (no file type asked), handles 0x1000 + i.
std::vector<Entry> pipes(int n) {
  std::vector<Entry> entries;
  entries.reserve(n);
  for (int i = 0; i < n; i++)
    entries.push_back({0x09, 0x1000 + (std::uint64_t)i});
  return entries;
}

std::vector<Slot> pipe_slots(int n) {
  std::vector<Slot> slots;
  slots.reserve(n);
  for (int i = 0; i < n; i++)
    slots.push_back({i, (unsigned char)(i < 3 ? 0x89 : 0x09), 0x1000 + (std::uint64_t)i});
  return slots;
}

std::vector<FillCase> fill_cases() {
  const Bytes three = table_of(pipes(3));
  Bytes count_too_large = table_of(pipes(3));
  count_too_large[0] = 10; // the handles now start 7 bytes later
  count_too_large.insert(count_too_large.begin() + 7, {0, 0, 0, 0, 0, 0, 0});
  count_too_large.resize(4 + 10 + 3 * 8 + 7);
  Bytes negative = three;
  negative[3] = 0xFF;

  std::vector<FillCase> cases = {
      {"no table", {}, 0, false, 0, 32, {console_in, console_out, console_err}},
      {"a table of one slot",
       table_of(pipes(1)),
       0,
       false,
       0,
       32,
       {{0, 0x89, 0x1000}, console_out, console_err}},
      {"slots 0 to 2 from the table",
       table_of({{0x01, 0x100}, {0x09, 0x200}, {0x41, 0x101}}),
       0,
       false,
       0,
       32,
       {{0, 0x81, 0x100}, {1, 0x89, 0x200}, {2, 0xC1, 0x101}}},
      {"entries dropped",
       table_of({{0x01, no_handle}, // no handle
                 {0x08, 0x101},     // not open
                 {0x01, 0x300},     // unknown type, not a pipe
                 {0x01, 0x300},
                 {0x09, 0x300}, // unknown type, but a pipe
                 {0x00, 0x101},
                 {0x01, 0x101},
                 {0x11, 0x102}}),
       0,
       false,
       0,
       32,
       {console_in,
        console_out,
        console_err,
        {4, 0x09, 0x300},
        {6, 0x01, 0x101},
        {7, 0x11, 0x102}}},
      {"32 entries fill the first block", table_of(pipes(32)), 0, false, 0, 32, pipe_slots(32)},
      {"33 entries need a second block", table_of(pipes(33)), 0, false, 0, 64, pipe_slots(33)},
      {"no more than 2048 entries", table_of(pipes(2100)), 0, false, 0, 2048, pipe_slots(2048)},
      {"second block not to be had", table_of(pipes(40)), 0, false, 2, 32, pipe_slots(32)},
      {"third block not to be had", table_of(pipes(70)), 0, false, 3, 64, pipe_slots(64)},
      {"count larger than the bytes",
       count_too_large,
       0,
       false,
       0,
       32,
       {{0, 0x89, 0x1000}, {1, 0x89, 0x1001}, {2, 0x89, 0x1002}}},
      {"negative count", negative, 0, false, 0, 32, {console_in, console_out, console_err}},
      {"cbReserved2 shorter than the table",
       three,
       4 + 3 + 2 * 8,
       false,
       0,
       32,
       {{0, 0x89, 0x1000}, {1, 0x89, 0x1001}, console_err}},
      {"lpReserved2 null", three, 0, true, 0, 32, {console_in, console_out, console_err}},
  };
  for (size_t size = 1; size < 4; size++)
    cases.push_back({"cbReserved2 below 4",
                     Bytes(three.begin(), three.begin() + size),
                     0,
                     false,
                     0,
                     32,
                     {console_in, console_out, console_err}});
  return cases;
}

TEST(RunsysHandleSlots, FilledAtStartup) {
  for (const FillCase &c : fill_cases()) {
    SCOPED_TRACE(c.what);
    stand_in::reset();
    stand_in::World &world = stand_in::world();
    world.startup_reserved = c.table;
    world.startup_reserved.shrink_to_fit();
    world.startup_reserved_size = c.reserved_size;
    world.startup_reserved_null = c.reserved_null;
    world.fail_allocation = c.fail_allocation;
    world.file_types[handle_of(0x100)] = FILE_TYPE_DISK;
    world.file_types[handle_of(0x101)] = FILE_TYPE_DISK;
    world.file_types[handle_of(0x102)] = FILE_TYPE_CHAR;

    fill_handle_slots();

    ASSERT_EQ(handle_slot_count(), c.slot_count);
    std::vector<Slot> expected(c.slot_count, Slot{0, 0, no_handle});
    for (const Slot &slot : c.slots)
      expected[slot.index] = slot;
    for (int i = 0; i < c.slot_count; i++) {
      EXPECT_EQ(handle_slot(i)->flags, expected[i].flags) << "slot " << i;
      EXPECT_EQ(handle_slot(i)->handle, handle_of(expected[i].handle)) << "slot " << i;
    }
  }
}

// Slots that the parent supplies are not looked up again.
TEST(RunsysHandleSlots, StandardHandlesFromTheTableAreNotAskedFor) {
  stand_in::reset();
  stand_in::world().startup_reserved = table_of(pipes(3));
  fill_handle_slots();
  EXPECT_EQ(
      std::count(stand_in::world().calls.begin(), stand_in::world().calls.end(), "GetStdHandle"),
      0);
}

// Without a table from the parent: each standard handle marked by its kind.
TEST(RunsysHandleSlots, StandardHandleKinds) {
  const HANDLE handle = handle_of(0x44);
  struct {
    const char *what;
    HANDLE handle;
    DWORD type;
    unsigned char flags;
    HANDLE kept;
  } cases[] = {
      {"disk file", handle, FILE_TYPE_DISK, 0x81, handle},
      {"character device", handle, FILE_TYPE_CHAR, 0xC1, handle},
      {"pipe", handle, FILE_TYPE_PIPE, 0x89, handle},
      {"unknown type", handle, FILE_TYPE_UNKNOWN, 0xC1, INVALID_HANDLE_VALUE},
      {"no handle", INVALID_HANDLE_VALUE, FILE_TYPE_DISK, 0xC1, INVALID_HANDLE_VALUE},
  };
  for (const auto &c : cases) {
    for (int standard = 0; standard < 3; standard++) {
      SCOPED_TRACE(std::string(c.what) + ", standard handle " + std::to_string(standard));
      stand_in::reset();
      stand_in::world().std_handles[standard] = c.handle;
      stand_in::world().file_types[c.handle] = c.type;
      fill_handle_slots();
      EXPECT_EQ(handle_slot(standard)->flags, c.flags);
      EXPECT_EQ(handle_slot(standard)->handle, c.kept);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The table a child inherits, built from the slots.

// The table a child gets from the slots as start-up filled them.
Bytes built_table() {
  size_t size;
  unsigned char *table = build_inherited_table(&size);
  if (table == nullptr) {
    ADD_FAILURE() << "no table";
    return {};
  }
  return Bytes(table, table + size);
}

TEST(RunsysHandleSlots, ChildTableFromTheStandardHandles) {
  stand_in::reset();
  stand_in::world().file_types[handle_of(0x14)] = FILE_TYPE_DISK;
  fill_handle_slots();
  EXPECT_EQ(built_table(), table_of({{0xC1, 0x10}, {0x81, 0x14}, {0xC1, 0x18}}));
}

// What the parent passed goes to the child as it came, in text mode for 0 to 2, except
// slots not to be passed on; free slots at the end are left out.
TEST(RunsysHandleSlots, ChildTableFromTheParentsTable) {
  std::vector<Entry> parent = pipes(41);
  parent[5] = {0x19, 0x2000};  // not to be passed on
  parent[6] = {0x00, 0x2001};  // free
  parent[7] = {0x01, 0x2002};  // unknown type: dropped
  parent.push_back({0x00, 0}); // free slots at the end
  parent.push_back({0x08, 0}); // not open
  stand_in::reset();
  stand_in::world().startup_reserved = table_of(parent);
  fill_handle_slots();

  std::vector<Entry> child(parent.begin(), parent.begin() + 41);
  for (int i = 0; i < 3; i++)
    child[i].flags |= 0x80;
  child[5] = {0x00, no_handle};
  child[6] = {0x00, no_handle};
  child[7] = {0x00, no_handle};
  EXPECT_EQ(built_table(), table_of(child));
}

// 256 slots or more: the count needs its second byte.
TEST(RunsysHandleSlots, ChildTableOfMoreThan255Slots) {
  std::vector<Entry> parent = pipes(300);
  stand_in::reset();
  stand_in::world().startup_reserved = table_of(parent);
  fill_handle_slots();
  for (int i = 0; i < 3; i++)
    parent[i].flags |= 0x80;
  EXPECT_EQ(built_table(), table_of(parent));
}

// A 32-bit parent's table (4-byte handles, exactly 4 + 5N bytes) is taken entry by entry,
// and the child gets it in this program's own width.
TEST(RunsysHandleSlots, ParentOfTheOtherWidth) {
  stand_in::reset();
  stand_in::world().startup_reserved = table_of(pipes(3), 4);
  stand_in::world().startup_reserved.shrink_to_fit();
  fill_handle_slots();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(handle_slot(i)->flags, 0x89) << "slot " << i;
    EXPECT_EQ(handle_slot(i)->handle, handle_of(0x1000 + i)) << "slot " << i;
  }
  EXPECT_EQ(built_table(), table_of({{0x89, 0x1000}, {0x89, 0x1001}, {0x89, 0x1002}}, 8));
}

// ---------------------------------------------------------------------------------------
// The environment copy and its lookup.

struct LookupCase {
  const char *what;
  std::vector<std::string> entries;
  const char *name;
  std::optional<std::string> value; // unset: none
};

TEST(RunsysEnvironment, Lookup) {
  const LookupCase cases[] = {
      {"exact name", {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\BIN"}, "PATH", "C:\\BIN"},
      {"letter case ignored", {"Path=C:\\BIN"}, "PATH", "C:\\BIN"},
      {"letter case ignored in the name", {"COMSPEC=C:\\CMD.EXE"}, "ComSpec", "C:\\CMD.EXE"},
      {"first match wins", {"path=first", "PATH=second"}, "PATH", "first"},
      {"empty value", {"PATH=", "PATH=second"}, "PATH", ""},
      {"value holding =", {"A==b=c"}, "A", "=b=c"},
      {"longer name first", {"PATHEXT=.COM", "PATH=C:\\BIN"}, "PATH", "C:\\BIN"},
      {"longer name only", {"PATHEXT=.COM"}, "PATH", std::nullopt},
      {"shorter name asked", {"PATH=C:\\BIN"}, "PAT", std::nullopt},
      {"entry shorter than the name", {"PA=x", "PATH"}, "PATH", std::nullopt},
      {"no such entry", {"TEMP=C:\\TEMP"}, "PATH", std::nullopt},
      {"empty environment", {}, "PATH", std::nullopt},
      {"drive entries are not copied", {"=C:=C:\\", "=ExitCode=00000001"}, "=C:", std::nullopt},
      {"drive entries are not copied, others are",
       {"=C:=C:\\", "PATH=C:\\BIN", "=D:=D:\\"},
       "PATH",
       "C:\\BIN"},
      {"empty name", {"=C:=C:\\", "PATH=x"}, "", std::nullopt},
      {"null name", {"PATH=x"}, nullptr, std::nullopt},
      // Names of the same length that sort before or after, or that only begin with it.
      {"same length, sorting before",
       {"COMSPEB=x", "COMSPEC=C:\\CMD.EXE"},
       "COMSPEC",
       "C:\\CMD.EXE"},
      {"same length, sorting after",
       {"COMSPED=x", "COMSPEC=C:\\CMD.EXE"},
       "COMSPEC",
       "C:\\CMD.EXE"},
      {"longer name, a digit after the name",
       {"COMSPEC2=x", "COMSPEC=C:\\CMD.EXE"},
       "COMSPEC",
       "C:\\CMD.EXE"},
      {"PATH among names close to it",
       {"PATG=x", "PATI=x", "PATH2=x", "PATH$=x", "PATH=C:\\BIN"},
       "PATH",
       "C:\\BIN"},
      // Entries that begin with a byte of 0x80 or above, or at or below "=" (but "="
      // itself), are copied like any other, and so are those after them.
      {"entry beginning with a high byte, entries after it",
       {"COMSPEC=C:\\CMD.EXE", "\xC4X=1", "PATH=C:\\BIN"},
       "PATH",
       "C:\\BIN"},
      {"entries beginning with a high byte or a byte below =",
       {"\xC4X=1", "$X=2", "(X)=3", "1X=4"},
       "1X",
       "4"},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.what);
    stand_in::reset();
    stand_in::set_environment(c.entries);
    copy_environment(stand_in::world().environment.data());
    const char *value = find_environment(c.name);
    if (c.value)
      EXPECT_STREQ(value, c.value->c_str());
    else
      EXPECT_EQ(value, nullptr);
  }
}

// No block at all leaves no copy, and a copy does not follow later changes to the block.
TEST(RunsysEnvironment, NoBlockAndLaterChanges) {
  stand_in::reset();
  stand_in::set_environment({"PATH=x"});
  copy_environment(stand_in::world().environment.data());
  copy_environment(nullptr);
  EXPECT_EQ(find_environment("PATH"), nullptr);

  copy_environment(stand_in::world().environment.data());
  stand_in::world().environment[5] = 'y';
  EXPECT_STREQ(find_environment("PATH"), "x");
}

// ---------------------------------------------------------------------------------------
// Start-up run for real, with the Nth allocation failing.

const char comspec[] = "C:\\WINDOWS\\COMMAND.COM";

void set_up_world(const std::vector<Entry> &parent_table) {
  stand_in::reset();
  stand_in::World &world = stand_in::world();
  world.command_line = "runsys dir";
  stand_in::set_environment({std::string("COMSPEC=") + comspec, "PATH=C:\\WINDOWS"});
  world.files[comspec] = 0x20;
  world.processes[comspec].exit_code = 7;
  if (!parent_table.empty())
    world.startup_reserved = table_of(parent_table);
}

enum Outcome { no_lowio, no_arguments, no_environment, launch_fails, runs };

struct Expected {
  Outcome outcome;
  int child_entries = 0; // runs: the count of the table the child gets
};

TEST(RunsysStartup, AllocationFailures) {
  std::vector<Entry> seventy = pipes(70);
  for (Entry &entry : seventy)
    entry.handle += 0x100; // none of the standard handles
  struct {
    const char *what;
    std::vector<Entry> parent_table;
    std::vector<Expected> by_allocation; // what failing allocation 1, 2, ... leads to
  } cases[] = {
      {"no table from the parent",
       {},
       {{no_lowio}, {no_arguments}, {no_environment}, {launch_fails}, {launch_fails}, {runs, 3}}},
      // Blocks for the parent's entries that cannot be had only drop entries.
      {"70 entries from the parent",
       seventy,
       {{no_lowio},
        {runs, 32},
        {runs, 64},
        {no_arguments},
        {no_environment},
        {launch_fails},
        {launch_fails},
        {runs, 70}}},
  };
  const std::map<Outcome, std::string> messages = {
      {no_lowio, "R6027\r\n- not enough space for lowio initialization\r\n"},
      {no_arguments, "R6008\r\n- not enough space for arguments\r\n"},
      {no_environment, "R6009\r\n- not enough space for environment\r\n"},
  };
  for (const auto &c : cases) {
    size_t n = 1;
    for (;; n++) {
      SCOPED_TRACE(std::string(c.what) + ", failing allocation " + std::to_string(n));
      set_up_world(c.parent_table);
      stand_in::World &world = stand_in::world();
      world.fail_allocation = (int)n;

      unsigned status = stand_in::run_to_exit(runsys_start);

      bool hit = world.allocations >= (int)n;
      ASSERT_LE(n, c.by_allocation.size()) << "more allocations than expected";
      Expected expected = c.by_allocation[n - 1];
      if (expected.outcome == runs) {
        EXPECT_EQ(status, 7u);
        EXPECT_TRUE(world.written.empty());
        ASSERT_EQ(world.process_calls.size(), 1u);
        const Bytes &table = world.process_calls[0].reserved2;
        ASSERT_GE(table.size(), 4u);
        EXPECT_EQ(table[0] | table[1] << 8, expected.child_entries);
      } else if (expected.outcome == launch_fails) {
        EXPECT_TRUE(hit);
        EXPECT_EQ(status, 0xFFFFFFFFu);
        EXPECT_TRUE(world.written.empty());
      } else {
        EXPECT_TRUE(hit);
        EXPECT_EQ(status, 255u);
        EXPECT_EQ(stand_in::written_to(2), "\r\nruntime error " + messages.at(expected.outcome));
        EXPECT_EQ(world.written.size(), 1u) << "written to another handle";
        EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "WriteFile"), 3);
        EXPECT_TRUE(world.process_calls.empty());
      }
      if (!hit)
        break; // this run never reached the failing allocation
    }
    EXPECT_EQ(n, c.by_allocation.size());
  }
}

// Messages go to the handle GetStdHandle gives, even when the parent passed another
// one for slot 2.
TEST(RunsysStartup, MessageGoesToTheStandardErrorHandle) {
  set_up_world(pipes(3));
  stand_in::world().fail_allocation = 2;
  EXPECT_EQ(stand_in::run_to_exit(runsys_start), 255u);
  EXPECT_EQ(stand_in::written_to(2),
            "\r\nruntime error R6008\r\n- not enough space for arguments\r\n");
  EXPECT_EQ(stand_in::world().written.size(), 1u);
}

// The version first, then the handle-slot table, then the command line split (with the
// lead-byte table set up before it), then the environment copy; runsys_main after all.
TEST(RunsysStartup, Order) {
  set_up_world({});
  EXPECT_EQ(stand_in::run_to_exit(runsys_start), 7u);
  const std::vector<std::string> &calls = stand_in::world().calls;
  auto first = [&](const std::string &name, int nth = 1) {
    int seen = 0;
    for (size_t i = 0; i < calls.size(); i++)
      if (calls[i] == name && ++seen == nth)
        return (int)i;
    ADD_FAILURE() << name << " #" << nth << " not called";
    return -1;
  };
  EXPECT_EQ(first("GetVersion"), 0);
  int slot_block = first("HeapAlloc", 1);
  int argument_block = first("HeapAlloc", 2);
  int environment_copy = first("HeapAlloc", 3);
  EXPECT_LT(slot_block, first("GetStartupInfoA"));
  EXPECT_LT(first("GetStartupInfoA"), first("GetStdHandle"));
  EXPECT_LT(first("GetStdHandle", 3), first("GetCommandLineA"));
  EXPECT_LT(first("GetCommandLineA"), argument_block);
  EXPECT_LT(first("GetACP"), argument_block);
  EXPECT_LT(argument_block, environment_copy);
  EXPECT_LT(environment_copy, first("CompareStringA"));
}

} // namespace
