// Splitting the process command line into the argument list.
#pragma once

struct ArgumentList {
  int count;
  char **vector; // count entries, then a null entry
};

// Argument 0 is the program file's own path; the program-name token of the command
// line is skipped. Ends the process with status 1 when memory runs out.
ArgumentList split_command_line(const char *command_line);
