#include "main.h"

#include <windows.h>

#include "handle_slots.h"
#include "heap.h"
#include "shell.h"
#include "text.h"

// Shift-JIS text, written as it stands; line feeds are stored as CR LF already, as
// text mode on standard error would write them.
static const char banner[] =
    "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80\x8B\x4E\x93\xAE"
    "\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80"
    "(^^; for Windows95  Version 1.00\r\n"
    "Copyright (C) 2026 The runsys developers. Free to use, copy and change.\r\n"
    "\r\n"
    " Usage : RUNSYS ["
    "\x83\x52\x83\x7D\x83\x93\x83\x68\x83\x89\x83\x43\x83\x93"
    "]\r\n"
    "\r\n"
    "\x81\xA6"
    "\"COMMAND.COM /C\" "
    "\x82\xCC\x8C\xE3\x82\xC9\x81\x41\x83\x52\x83\x7D\x83\x93\x83\x68\x83\x89\x83\x43\x83\x93"
    "\x82\xC5\x8E\x77\x92\xE8\x82\xB3\x82\xEA\x82\xBD"
    "\r\n"
    "  "
    "\x83\x70\x83\x89\x83\x81\x81\x5B\x83\x5E\x82\xF0\x95\x74\x82\xAF\x82\xC4\x8E\xC0\x8D\x73"
    "\x82\xB5\x82\xDC\x82\xB7"
    "\r\n";

// The shell COMSPEC names (or the fallback) only finds and starts the DOS interpreter,
// which then runs the command: the command always meets COMMAND.COM's rules, whatever
// shell the system has, as the banner says.
static const char command_prefix[] = "command.com /c";

// A command of up to 511 bytes, nearly any typed one, needs no heap memory, so such a run
// takes no block that could fail before the shell starts; a longer one gets a block.
enum { COMMAND_TEXT_SIZE = 512 };

int runsys_main(int count, char **arguments) {
  if (count == 1) {
    // Slot 2 is the program's standard error once start-up is done: the handle the parent's
    // table supplied for it, else GetStdHandle's. So a parent that hands its own standard
    // error in the table gets the banner there (start-up failures, which can come before
    // the slots exist, always go to GetStdHandle's handle). A failed write changes nothing.
    DWORD written;
    WriteFile(handle_slot(2)->handle, banner, sizeof banner - 1, &written, nullptr);
    ExitProcess(1);
  }
  // The fixed buffer holds every common command; a longer one gets memory of its exact
  // size, so that the shell always runs the whole command and never a cut-short one.
  size_t length = sizeof command_prefix - 1;
  for (int i = 1; i < count; i++)
    length += 1 + text_length(arguments[i]);
  char fixed_text[COMMAND_TEXT_SIZE];
  char *command_text = fixed_text;
  if (length >= COMMAND_TEXT_SIZE) {
    command_text = (char *)heap_alloc(length + 1);
    if (command_text == nullptr)
      return -1;
  }
  char *end = copy_text(command_text, command_prefix);
  for (int i = 1; i < count; i++) {
    *end++ = ' ';
    end = copy_text(end, arguments[i]);
  }
  int status = run_shell_command(command_text);
  if (command_text != fixed_text)
    heap_free(command_text);
  return status;
}
