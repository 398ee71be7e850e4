// Splitting the process command line into the argument list.
#pragma once

struct ArgumentList {
  int count;
  char **vector; // count entries, then a null entry
};

// Argument 0 is the program file's own path, from GetModuleFileNameA: the command line's
// first token is whatever the caller wrote (a bare name, a relative path, nothing), the
// module's path is always the file that runs. That token is skipped up to its first blank,
// quotes or not. Ends the process with status 1 when memory runs out.
ArgumentList split_command_line(const char *command_line);
