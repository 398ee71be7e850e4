// The benchmark's reference launcher: starts the rest of its own command line as it stands,
// waits and ends with the child's exit code. It does the least any launcher must do, so
// that its cost over a direct launch is what one extra process start costs when a freshly
// started process makes it.
#include <windows.h>

#include "../wine/tool.h" // ENTRY_ALIGNMENT

extern "C" ENTRY_ALIGNMENT void relay_start() {
  char *line = GetCommandLineA();
  // Past its own name (the benchmark never quotes it) and the blank after it.
  while (*line != '\0' && *line != ' ')
    line++;
  while (*line == ' ')
    line++;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
    ExitProcess(0xFFFFFFFF);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exit_code = 0xFFFFFFFF;
  GetExitCodeProcess(child.hProcess, &exit_code);
  ExitProcess(exit_code);
}
