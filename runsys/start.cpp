#include "start.h"

#include <windows.h>

#include "environment.h"
#include "handle_slots.h"
#include "lead_bytes.h"
#include "main.h"
#include "shell.h"
#include "split.h"

// The loader promises only 4-byte stack alignment on 32-bit Windows.
#if defined(__i386__)
#define ENTRY_ALIGNMENT __attribute__((force_align_arg_pointer))
#else
#define ENTRY_ALIGNMENT
#endif

// Nothing is buffered, so the exit has nothing to write out before ExitProcess.
//
// The order of start-up is fixed, and callers can see it. The handle slots are allocated
// before the argument block, and that before the environment copy, so a shortage of memory
// gives R6027, R6008 or R6009 by the first of them it hits. The slots are filled before
// runsys_main, whose banner goes to slot 2; the lead-byte table before the splitting that reads it.
// The version, which cannot fail, comes first.
extern "C" ENTRY_ALIGNMENT void runsys_start() {
  windows_version = GetVersion();
  fill_handle_slots();
  const char *command_line = GetCommandLineA();
  const char *environment = GetEnvironmentStrings();
  set_up_lead_bytes(GetACP());
  ArgumentList arguments = split_command_line(command_line);
  copy_environment(environment);
  ExitProcess((UINT)runsys_main(arguments.count, arguments.vector));
}
