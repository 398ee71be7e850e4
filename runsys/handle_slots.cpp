#include "handle_slots.h"

#include "heap.h"
#include "inherited_table.h"
#include "startup_failure.h"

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
// width may have written it.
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
// process's standard handles, marked by their kind.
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
