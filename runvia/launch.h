// Starting the command interpreter as a child process and waiting for it.
#pragma once

// Starts the file program (by exactly that name) with the arguments joined by single
// blanks as its command line, waits for it to end and returns its exit code, or -1 when
// no child was started. Prints nothing.
int launch_child(const char *program, char *const *arguments);
