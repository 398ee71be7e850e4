/* A Windows console program with one conditional move, an illegal instruction before the
   Pentium Pro: run like the shipped programs, it must die on an emulated 486 and exit with
   the larger of the ANSI code page and the version's low byte on a Pentium II. */
#include <windows.h>

void fixture_start(void) {
  UINT code_page = GetACP();
  UINT major = GetVersion() & 0xFF;
  ExitProcess(code_page < major ? major : code_page);
}
