// The handle-slot table: one slot per low-level file number (0, 1 and 2 the standard
// input, output and error, then whatever a parent passed), each a handle and a flag byte,
// in blocks of 32. Filled at start-up from the table the parent passed and from the
// standard handles; every launch hands a copy of it to the child.
//
// runsys opens no file of its own, yet keeps the table because of what its children expect.
// A parent hands its child a table of its open low-level files in the start-up record
// (lpReserved2), and a child whose start-up reads that table takes its files and their
// modes from it. So runsys passes on what its own parent passed, and its standard handles
// marked by kind and in text mode, and the command shell and whatever it runs find the
// files they would have found had their caller started them directly. Callers rely on
// exactly the table each child gets.
#pragma once

#include <stddef.h>
#include <windows.h>

// The flag bits are those of the table's format, which every program that reads or writes
// such a table shares; runsys reads and sets only these, and the others travel unchanged.
enum : unsigned char {
  SLOT_OPEN = 0x01,
  SLOT_PIPE = 0x08,
  SLOT_NO_INHERIT = 0x10, // passed to a child as a free slot
  SLOT_DEVICE = 0x40,     // a character device, or no usable handle
  SLOT_TEXT = 0x80,       // line feeds written as CR LF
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
