// cmd.exe runs the command of the registry value AutoRun before each command line it is
// given (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER\Software\Microsoft\Command Processor),
// which can change what a check of the PC's real shell sees. Read only, never changed.
#pragma once

#include "case_file.h"

// Whether the check runs this PC's own cmd.exe.
bool runs_real_shell(const CaseBlock *block);

// Adds a line to problems naming each AutoRun that is set, whole, as what may be the cause of
// a failure.
void autorun_note(Bytes *problems);
