#include "launch.h"

#include <windows.h>

#include "heap.h"
#include "text.h"

// Joins the arguments with single blanks, unquoted: an empty argument leaves two blanks
// in a row, or a trailing blank when it is the last one.
static char *join_arguments(char *const *arguments) {
  // Each argument and the blank after it; the last blank becomes the NUL.
  size_t size = 0;
  for (int i = 0; arguments[i] != nullptr; i++)
    size += text_length(arguments[i]) + 1;
  if (size == 0)
    size = 1;
  char *command_line = (char *)heap_alloc(size);
  if (command_line == nullptr)
    return nullptr;
  char *end = command_line;
  for (int i = 0; arguments[i] != nullptr; i++) {
    if (i > 0)
      *end++ = ' ';
    end = copy_bytes(end, arguments[i], text_length(arguments[i]));
  }
  *end = '\0';
  return command_line;
}

int launch_child(const char *program, char *const *arguments) {
  // Any attributes will do, a directory's included: CreateProcessA has the last word.
  if (GetFileAttributesA(program) == INVALID_FILE_ATTRIBUTES)
    return -1;
  char *command_line = join_arguments(arguments);
  if (command_line == nullptr)
    return -1;

  // The child can read this record back (GetStartupInfoA), and callers rely on exactly what
  // runvia hands on: wShowWindow 10 (SW_SHOWDEFAULT, though unused while dwFlags is 0) and
  // no handle table, where runsys's children find 0 and its table. Neither is a slip.
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.wShowWindow = 10;
  // The child's process and thread handles are made inheritable (runsys passes no
  // attributes, so its are not). No process ever inherits them, since runvia starts one
  // child and closes both handles before it ends; the call stays exactly so, as callers
  // rely on it.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  PROCESS_INFORMATION child = {};
  int result = -1;
  if (CreateProcessA(program, command_line, &inheritable, &inheritable, TRUE, 0, nullptr, nullptr,
                     &startup, &child)) {
    DWORD exit_code;
    if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_FAILED &&
        GetExitCodeProcess(child.hProcess, &exit_code))
      result = (int)exit_code;
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  heap_free(command_line);
  return result;
}
