// What the self-test knows of the PC it runs on: its folders, Windows family and code pages.
#pragma once

#include <windows.h>

#include "tool.h"

struct Pc {
  char folder[MAX_PATH];         // the self-test's own folder, without a closing backslash
  char system_folder[MAX_PATH];  // GetSystemDirectoryA
  char windows_folder[MAX_PATH]; // GetWindowsDirectoryA
  unsigned ansi_code_page;
  unsigned oem_code_page;
  bool single_byte_code_page; // the ANSI code page has no lead bytes
  bool nt_family;
  bool interpreter_exists; // a file or folder at C:\COMMAND.COM
  bool cmd_exists;         // cmd.exe in the system folder
};

void pc_read(Pc *pc);
// The report's opening lines about the PC: its Windows version and build, 32 or 64 bits, and
// the code pages.
void pc_describe(const Pc *pc, Bytes *text);
