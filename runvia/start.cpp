#include "start.h"

#include <windows.h>

#include "main.h"
#include "split.h"

// Nothing is buffered, so the exit has nothing to write out before ExitProcess.
// The loader promises only 4-byte stack alignment on 32-bit Windows.
#if defined(__i386__)
#define ENTRY_ALIGNMENT __attribute__((force_align_arg_pointer))
#else
#define ENTRY_ALIGNMENT
#endif

extern "C" ENTRY_ALIGNMENT void runvia_start() {
  ArgumentList arguments = split_command_line(GetCommandLineA());
  ExitProcess((UINT)runvia_main(arguments.count, arguments.vector));
}
