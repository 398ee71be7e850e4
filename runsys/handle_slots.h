// The handle-slot table: one slot per low-level file number, in blocks of 32. Filled at
// start-up from the table the parent passed and from the standard handles; every launch
// hands a copy of it to the child.
#pragma once

#include <stddef.h>
#include <windows.h>

enum : unsigned char {
  SLOT_OPEN = 0x01,
  SLOT_PIPE = 0x08,
  SLOT_NO_INHERIT = 0x10,
  SLOT_DEVICE = 0x40, // a character device, or no usable handle
  SLOT_TEXT = 0x80,
};

struct HandleSlot {
  HANDLE handle;       // INVALID_HANDLE_VALUE when there is none
  unsigned char flags; // 0: the slot is free
};

// Ends the process (R6027) when the first block cannot be had.
void fill_handle_slots();

int handle_slot_count();
HandleSlot *handle_slot(int index);

// The table a child inherits, from heap memory the caller releases; *size gets its
// length. Null when the memory cannot be had.
unsigned char *build_inherited_table(size_t *size);
