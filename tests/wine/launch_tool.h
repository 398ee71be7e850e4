// Helpers for the Windows test programs that launch others (the test parent, the self-test):
// the handles a child gets, the table that names them, and what comes back through a pipe.
#pragma once

#include "tool.h"

// Adds the whole content of the file at path to out.
bool read_file(const char *path, Bytes *out);

// An inheritable duplicate of handle (null and INVALID_HANDLE_VALUE stay as they are).
HANDLE inheritable_copy(HANDLE handle);

// The table of a child's three standard handles, as a launcher of this width writes it:
// the count, a flag byte each (open, 0x08 a pipe, 0x40 a character device), then the
// handles, little-endian and unaligned. Replaces what table held.
void write_handle_table(const HANDLE handles[3], Bytes *table);

// The inheritable handle a child gets as standard stream i (0 input) from a new pipe: for
// input a pipe whose writing end is closed (the child reads end of file at once), for output
// one whose reading end goes to *read_end (null for input). INVALID_HANDLE_VALUE when no
// pipe can be made.
HANDLE pipe_for_child(int stream, HANDLE *read_end);

// Waits for process while moving what comes through each read end (null: none) into its
// output. The process's end ends the wait, not the pipes': a grandchild may keep one open.
// False when limit_ms (INFINITE: none) passed first.
bool wait_reading(HANDLE process, const HANDLE read_ends[3], Bytes outputs[3], DWORD limit_ms);
