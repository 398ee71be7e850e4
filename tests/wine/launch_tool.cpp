/*
 * Gives a child process its standard handles and collects what it writes. pipe_for_child and
 * inheritable_copy make the handles the child inherits, and write_handle_table describes them as
 * lpReserved2 bytes. wait_reading then polls the process and empties each pipe read end until the
 * process ends.
 */
#include "launch_tool.h"

bool read_file(const char *path, Bytes *out) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  // Appending nothing still gives out data, so an empty file reads as empty bytes rather than
  // none.
  bytes_add(out, "", 0);
  char buffer[1024]; // small enough for a frame that needs no stack probe
  DWORD got;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes_add(out, buffer, got);
  CloseHandle(file);
  return true;
}

HANDLE inheritable_copy(HANDLE handle) {
  HANDLE copy = handle;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  return copy;
}

void write_handle_table(const HANDLE handles[3], Bytes *table) {
  table->size = 0;
  // The count 3 fills the first four bytes. The flags sit at 4 to 6 and the handles start at 7, so
  // with 8-byte handles the table is 4 + 3 × 9 = 31 bytes.
  unsigned char bytes[4 + 3 * (1 + sizeof(HANDLE))] = {3};
  for (int i = 0; i < 3; i++) {
    DWORD type = GetFileType(handles[i]);
    bytes[4 + i] = 0x01 | (type == FILE_TYPE_PIPE ? 0x08 : type == FILE_TYPE_CHAR ? 0x40 : 0);
    unsigned long long value = (unsigned long long)(ULONG_PTR)handles[i];
    for (size_t k = 0; k < sizeof(HANDLE); k++)
      bytes[7 + i * sizeof(HANDLE) + k] = (unsigned char)(value >> (8 * k));
  }
  bytes_add(table, bytes, sizeof bytes);
}

HANDLE pipe_for_child(int stream, HANDLE *read_end) {
  *read_end = nullptr;
  HANDLE reading, writing;
  if (!CreatePipe(&reading, &writing, nullptr, 0))
    return INVALID_HANDLE_VALUE;
  HANDLE child_end;
  if (stream == 0) {
    // Each original end is closed once copied, so only the child's inheritable copy keeps it open.
    CloseHandle(writing);
    child_end = inheritable_copy(reading);
    CloseHandle(reading);
  } else {
    *read_end = reading;
    child_end = inheritable_copy(writing);
    CloseHandle(writing);
  }
  return child_end;
}

static void drain_pipe(HANDLE read_end, Bytes *out) {
  DWORD available = 0;
  // Peeking first keeps ReadFile from blocking on an empty pipe while the process still runs.
  while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buffer[1024]; // small enough for a frame that needs no stack probe
    DWORD got = 0;
    if (!ReadFile(read_end, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                  nullptr) ||
        got == 0)
      return;
    bytes_add(out, buffer, got);
  }
}

bool wait_reading(HANDLE process, const HANDLE read_ends[3], Bytes outputs[3], DWORD limit_ms) {
  DWORD begun = GetTickCount();
  DWORD waited;
  do {
    // The drain follows each wait, so the pass after the process ends still collects its last
    // output.
    waited = WaitForSingleObject(process, 5);
    for (int i = 0; i < 3; i++)
      if (read_ends[i] != nullptr)
        drain_pipe(read_ends[i], &outputs[i]);
  } while (waited == WAIT_TIMEOUT && (limit_ms == INFINITE || GetTickCount() - begun < limit_ms));
  return waited != WAIT_TIMEOUT;
}
