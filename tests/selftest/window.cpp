#include "window.h"

#include "tool.h"

// Whether the standard handle is the console itself, not a file, pipe or device.
static bool is_console(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Whether this process is the console's only one: a command prompt shares its console and
// keeps the window open. Asked where the function exists (Windows XP on; not Windows 95, 98
// or Me, nor without a console).
static bool alone_in_console() {
  typedef DWORD(WINAPI * ProcessList)(DWORD *, DWORD);
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
  ProcessList list =
      kernel32 == nullptr
          ? nullptr
          : (ProcessList)(void (*)())GetProcAddress(kernel32, "GetConsoleProcessList");
  DWORD ids[2];
  return list != nullptr && list(ids, 2) == 1;
}

void end_when_read(unsigned status) {
  // With output to a file (selftest > report.txt in a window of its own, a scheduled task)
  // or input from one, nobody sees the prompt or can answer it: it would wait for ever.
  if (is_console(STD_INPUT_HANDLE) && is_console(STD_OUTPUT_HANDLE) && alone_in_console()) {
    static const char prompt[] = "\r\nPress a key to close this window.\r\n";
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD written = 0, mode = 0, count = 0;
    WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), prompt, sizeof prompt - 1, &written, nullptr);
    // One key, not a line: no echo, no waiting for Enter.
    GetConsoleMode(input, &mode);
    SetConsoleMode(input, 0);
    FlushConsoleInputBuffer(input);
    char key;
    ReadConsoleA(input, &key, 1, &count, nullptr);
    SetConsoleMode(input, mode);
  }
  ExitProcess(status);
}
