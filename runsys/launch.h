// Finding a program file, starting it as a child process and waiting for it.
// Each returns the child's exit code, or -1 with last_error_kind telling why no child
// was started. A child that was started leaves ERROR_KIND_NONE, even when it returned -1
// or could not be waited for. Without memory for the command line or the handle table:
// -1 and ERROR_KIND_NOT_ENOUGH_MEMORY. Without memory for a name to try or for the PATH
// buffer: -1 and the kind left as it was, so that the search goes on or ends as it says.
#pragma once

#include "error_kind.h"

// Launches the program without looking along PATH, though it still searches a little: a
// name with a directory ('\', '/' or a drive's ':') is tried where it points, a bare name
// in the current directory only (as ".\name"); and a name part without '.' is tried with
// ".com", ".exe", ".bat" and ".cmd" in turn, the first that exists being launched.
int launch_no_path_search(const char *program, char *const *arguments);

// As launch_no_path_search, then, while the program was not found, under each directory
// of PATH in turn.
int launch_path_search(const char *program, char *const *arguments);

// Whether a launch that gave result has ended the trying: a child was started (its exit
// code came back, or a -1 with no failure to start: the child's own -1, or a wait or an
// exit-code read that failed), or the launch could not even begin. A child that ran may have
// done the whole command, so nothing else is started after it, not even on a -1: the
// command would run twice. Every decision to try again asks this first.
inline bool start_nothing_else(int result) {
  return result != -1 || last_error_kind == ERROR_KIND_NONE;
}

// Whether the path exists, whatever its attributes; sets last_error_kind when not.
bool path_exists(const char *path);

// The child's command line: the first argument, then the rest joined by single spaces,
// unquoted. Empty when there is no first argument or it is empty. Null without memory.
char *join_command_line(char *const *arguments);
