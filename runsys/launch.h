// Finding a program file, starting it as a child process and waiting for it.
// Each returns the child's exit code, or -1 with last_error_kind telling why no child
// was started (a child that ran leaves ERROR_KIND_NONE, even when it returned -1).
#pragma once

// Tries the name as given; a bare name only in the current directory. A name part
// without '.' is tried with ".com", ".exe", ".bat" and ".cmd" in turn.
int launch_without_search(const char *program, char *const *arguments);

// As above, then along PATH while the program was not found.
int launch_with_search(const char *program, char *const *arguments);

// Whether the path exists, whatever its attributes; sets last_error_kind when not.
bool path_exists(const char *path);

// The child's command line: the first argument, then the rest joined by single spaces,
// unquoted. Empty when there is no first argument or it is empty. Null without memory.
char *join_command_line(char *const *arguments);
