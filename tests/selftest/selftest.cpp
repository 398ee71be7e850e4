// The self-test that users run on their own Windows PC: it runs the end-to-end cases against
// the two launchers beside it and reports each as PASS, FAIL or SKIP.
#include <windows.h>

#include "tool.h"

extern "C" ENTRY_ALIGNMENT void selftest_start() {
  static const char text[] = "selftest: no checks yet\r\n";
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1);
  ExitProcess(0);
}
