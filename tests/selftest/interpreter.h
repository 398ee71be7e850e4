// selftest --with-interpreter: the test child at C:\COMMAND.COM, where runvia starts its
// interpreter, put there only where nothing of that name exists and removed at the end,
// however the run ends (a failed or timed-out check, Ctrl+C, the window closed).
#pragma once

#include "pc.h"

// What a check needs at C:\COMMAND.COM.
enum InterpreterNeed {
  INTERPRETER_ANY,   // nothing in particular
  INTERPRETER_CHILD, // the test child
  INTERPRETER_DIR,   // a folder
  INTERPRETER_NONE,  // nothing at all
};

// The need a case's "needs-interpreter" value says: child, dir or no (else: any).
InterpreterNeed interpreter_need(const char *value);

// Puts the test child at C:\COMMAND.COM, where nothing is, and stands ready to remove it on
// Ctrl+C or a closing window. False, with the reason in why and nothing changed, when a file
// or folder is there already or C:\ cannot be written.
bool interpreter_take(const Pc *pc, Bytes *why);

// Makes C:\COMMAND.COM what the check needs, removing only what the self-test put there;
// false, with a problem said, when it cannot. Nothing changes when interpreter_take was not
// called or the run was stopped.
bool interpreter_prepare(const Pc *pc, InterpreterNeed need, Bytes *problems);

// Removes what the self-test put at C:\COMMAND.COM; false when it is still there.
bool interpreter_give_back();

// Whether Ctrl+C or a closing window stopped the run; then *removed (where asked) says
// whether C:\COMMAND.COM went at once, as it must before a closing window ends the process.
bool interpreter_run_stopped(bool *removed = nullptr);

// Sends this console a Ctrl+C, as a user would press it; where the self-test has no console,
// calls its handler as Windows would, on a thread of its own. For the tests' planted rows.
void interpreter_interrupt();
