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

// Adds to out what is waiting in the pipe now, without blocking.
void drain_pipe(HANDLE read_end, Bytes *out);
