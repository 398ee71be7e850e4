// Running a command text through the command shell.
#pragma once

// The value GetVersion gave at start-up; bit 31 marks the Windows 95 family.
extern unsigned long windows_version;

// Runs "<shell> /c <command_text>" with the shell named by COMSPEC or, when that is
// unset or cannot be found or opened, "command.com" (Windows 95 family) or "cmd.exe"
// along PATH. Returns the shell's exit code, or -1 when no shell could be started.
int run_shell_command(char *command_text);
