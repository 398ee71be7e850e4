#include "handle_slots.h"

#include "heap.h"
#include "inherited_table.h"
#include "startup_failure.h"

// At most 2,048 entries are taken from a parent's table. Its count comes from outside the
// program, and the cap bounds what start-up asks of the heap (64 blocks of 32 slots) and
// sizes the block list below, which needs no memory of its own. A parent's entries past
// the 2,048th never reach a child; callers rely on exactly this cap.
enum { SLOTS_PER_BLOCK = 32, MAX_INHERITED = 2048, MAX_BLOCKS = MAX_INHERITED / SLOTS_PER_BLOCK };

static HandleSlot *slot_blocks[MAX_BLOCKS];
static int slot_block_count;

static bool add_block() {
  HandleSlot *block = (HandleSlot *)heap_alloc(SLOTS_PER_BLOCK * sizeof(HandleSlot));
  if (block == nullptr)
    return false;
  for (int i = 0; i < SLOTS_PER_BLOCK; i++) {
    block[i].handle = INVALID_HANDLE_VALUE;
    block[i].flags = 0;
  }
  slot_blocks[slot_block_count++] = block;
  return true;
}

int handle_slot_count() { return slot_block_count * SLOTS_PER_BLOCK; }

HandleSlot *handle_slot(int index) {
  return &slot_blocks[index / SLOTS_PER_BLOCK][index % SLOTS_PER_BLOCK];
}

// Takes the slots the parent passed, as far as its table can be read; a parent of either
// width may have written it (inherited_table.cpp tells which from the table's size). Blocks
// that cannot be had only drop the entries they would have held: the first block is enough
// to run. An entry is taken when it is open and has a handle that is a pipe by its flag or
// that the system still knows (GetFileType); anything else the parent passed was closed or
// stale, and is dropped.
static void take_inherited_slots(const unsigned char *table, size_t size) {
  TableEntries entries = inherited_table_entries(table, size, sizeof(HANDLE), MAX_INHERITED);
  int taken = entries.readable;
  while (handle_slot_count() < taken && add_block()) {
  }
  if (taken > handle_slot_count())
    taken = handle_slot_count();
  for (int i = 0; i < taken; i++) {
    unsigned char flags;
    HANDLE handle;
    read_inherited_entry(table, &entries, i, &flags, &handle);
    if (handle == INVALID_HANDLE_VALUE || !(flags & SLOT_OPEN))
      continue;
    if (!(flags & SLOT_PIPE) && GetFileType(handle) == FILE_TYPE_UNKNOWN)
      continue;
    handle_slot(i)->handle = handle;
    handle_slot(i)->flags = flags;
  }
}

// Standard input, output and error: the parent's slots in text mode, or else the
// process's standard handles, marked by their kind. A standard handle the system does not
// know still makes its slot open, as a device without a handle, so that slots 0 to 2 are
// never free and every child's table has them.
static void take_standard_handle(int index, DWORD which) {
  HandleSlot *slot = handle_slot(index);
  if (slot->flags != 0) {
    slot->flags |= SLOT_TEXT;
    return;
  }
  slot->flags = SLOT_OPEN | SLOT_TEXT;
  HANDLE handle = GetStdHandle(which);
  DWORD type = handle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN) {
    slot->flags |= SLOT_DEVICE;
    return;
  }
  slot->handle = handle;
  if (type == FILE_TYPE_CHAR)
    slot->flags |= SLOT_DEVICE;
  else if (type == FILE_TYPE_PIPE)
    slot->flags |= SLOT_PIPE;
}

void fill_handle_slots() {
  slot_block_count = 0;
  if (!add_block())
    startup_failure("R6027\r\n- not enough space for lowio initialization\r\n");
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  if (startup.cbReserved2 != 0 && startup.lpReserved2 != nullptr)
    take_inherited_slots(startup.lpReserved2, startup.cbReserved2);
  take_standard_handle(0, STD_INPUT_HANDLE);
  take_standard_handle(1, STD_OUTPUT_HANDLE);
  take_standard_handle(2, STD_ERROR_HANDLE);
}

// The table ends at the last slot in use; a slot marked not to be inherited goes out free.
unsigned char *build_inherited_table(size_t *size) {
  int count = 0;
  for (int i = 0; i < handle_slot_count(); i++)
    if (handle_slot(i)->flags != 0)
      count = i + 1;
  *size = inherited_table_size(count, sizeof(HANDLE));
  unsigned char *table = (unsigned char *)heap_alloc_zeroed(*size);
  if (table == nullptr)
    return nullptr;
  write_inherited_count(table, count);
  for (int i = 0; i < count; i++) {
    HandleSlot *slot = handle_slot(i);
    if (slot->flags & SLOT_NO_INHERIT)
      write_inherited_entry(table, count, i, sizeof(HANDLE), 0, INVALID_HANDLE_VALUE);
    else
      write_inherited_entry(table, count, i, sizeof(HANDLE), slot->flags, slot->handle);
  }
  return table;
}
