#include "window.h"

#include "tool.h"

// Whether this process is the console's only one: a command prompt shares its console. Asked
// where the function exists (Windows XP on; not Windows 95, 98 or Me, nor without a console).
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
  if (alone_in_console()) {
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
