// Splitting the process command line into the argument list.
#pragma once

struct ArgumentList {
  int count;
  char **vector; // count entries, then a null entry
};

// Argument 0 is the program-name token of the command line; an empty command line
// splits the program file's path instead. The lead-byte table must be set up. One
// block holds the vector and the texts; when it cannot be had the process ends (R6008).
ArgumentList split_command_line(const char *command_line);
