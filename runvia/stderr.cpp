/*
 * Each write is a single WriteFile to the standard error handle; exit_with_message puts its
 * message between two CR LF pairs, then ends the process.
 */
#include "stderr.h"

#include <windows.h>

#include "text.h"

void write_stderr(const char *bytes, size_t length) {
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, (DWORD)length, &written, nullptr);
}

void exit_with_message(const char *message, unsigned status) {
  write_stderr("\r\n", 2);
  write_stderr(message, text_length(message));
  write_stderr("\r\n", 2);
  ExitProcess(status);
}
