/*
 * Puts a line break, "runtime error " and the message on the standard error handle, one WriteFile
 * each, then ends the process with status 255.
 */
#include "startup_failure.h"

#include <windows.h>

#include "text.h"

static void write_standard_error(const char *text) {
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)text_length(text), &written, nullptr);
}

void startup_failure(const char *message) {
  write_standard_error("\r\n");
  write_standard_error("runtime error ");
  write_standard_error(message);
  ExitProcess(255);
}
