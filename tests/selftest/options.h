// What the user asked for on the command line:
//
//   selftest [--keep] [--with-interpreter] [CHECK...]
//
// A CHECK is a group as the report names it ("runsys.exit"), the groups of one program
// ("runvia", the part before a group's dot), or the start of a check's line in
// the report from its group through the colon and on ("runsys.exit: exit 0x8", in double
// quotes where it holds a blank): only the checks so named run. None named: all of them.
#pragma once

#include "tool.h"

struct Options {
  bool keep;             // --keep: the scratch folder stays, with each case's files
  bool with_interpreter; // --with-interpreter: the test child at C:\COMMAND.COM for runvia
  const char *unknown;   // the first option not known, or null
  char **checks;         // the CHECK arguments, on the heap
  int check_count;
};

// Reads GetCommandLineA: blanks and tabs part the arguments, a double quote starts or ends a
// part in which they do not. The program's own name comes first and is passed over.
void options_read(Options *options);

// Whether the argument names the check of this group and name: the group alone, the group's
// part before a dot, or the group, a colon and the name's beginning. Letters A to Z match either
// case.
bool names_check(const char *argument, const char *group, const char *name);
