#include "main.h"

#include <windows.h>

#include "heap.h"
#include "launch.h"
#include "stderr.h"

// Shift-JIS text, written as it stands; line feeds are stored as CR LF already.
static const char banner[] =
    "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80\x8B\x4E\x93\xAE"
    "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80"
    "(^^;  Version 1.00\r\n"
    "Copyright (C) 2026 The runvia developers. Free to use, copy and change.\r\n"
    "\r\n"
    " Usage : RUNVIA ["
    "\x83\x52\x83\x7D\x83\x93\x83\x68\x83\x89\x83\x43\x83\x93"
    "]\r\n"
    "\r\n"
    "\x81\xA6"
    "\"C:\\COMMAND.COM C:\\ /C\" "
    "\x82\xCC\x8C\xE3\x82\xC9\x81\x41\x83\x52\x83\x7D\x83\x93\x83\x68\x83\x89\x83\x43\x83\x93"
    "\x82\xC5\x8E\x77\x92\xE8\x82\xB3\x82\xEA\x82\xBD"
    "\r\n"
    "  "
    "\x83\x70\x83\x89\x83\x81\x81\x5B\x83\x5E\x82\xF0\x95\x74\x82\xAF\x82\xC4\x8E\xC0\x8D\x73"
    "\x82\xB5\x82\xDC\x82\xB7"
    "\r\n";

static char interpreter[] = "C:\\COMMAND.COM";
// COMMAND.COM takes a directory before its switches as the folder of its own file, which
// it reloads itself from and names in the COMSPEC it passes on: "C:\\" is where the file
// started here lies, whatever the caller's COMSPEC says.
static char interpreter_directory[] = "C:\\";
static char run_switch[] = "/C";

int runvia_main(int count, char **arguments) {
  if (count == 1) {
    write_stderr(banner, sizeof banner - 1);
    ExitProcess(1);
  }
  char **child = (char **)heap_alloc((size_t)(count + 3) * sizeof(char *));
  // Without memory for it no child is started: the program ends as a start-up failure
  // does, with "Abnormal program termination" and status 3, set apart from the banner's 1
  // and a failed launch's -1.
  if (child == nullptr)
    exit_with_message("Abnormal program termination", 3);
  child[0] = interpreter;
  child[1] = interpreter_directory;
  child[2] = run_switch;
  for (int i = 1; i < count; i++)
    child[i + 2] = arguments[i];
  child[count + 2] = nullptr;
  int status = launch_child(interpreter, child);
  heap_free(child);
  return status;
}
