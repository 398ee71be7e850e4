// One case: its files placed in a folder of its own, one launch of a launcher with the exact
// command line, environment, directory, standard handles and start-up record of the case,
// and what came back compared with what the case expects.
#pragma once

#include "case_file.h"
#include "pc.h"

// Why this PC cannot run the case (added to reason: checks of one reason are said together
// under it, so it speaks of them all), or false when it can. Checks that need something at
// C:\COMMAND.COM run only with_interpreter (selftest --with-interpreter); without it their
// reason is interpreter_skip_reason, said once with their count. Rows that no PC can run have
// every_pc_skip_reason, and the table's why in detail.
bool case_skip_reason(const Pc *pc, const CaseBlock *block, bool with_interpreter, Bytes *reason,
                      Bytes *detail);
extern const char interpreter_skip_reason[];
extern const char every_pc_skip_reason[];

// Runs the case in case_folder (made anew); adds a line to problems for each difference, and
// to notes what the report says besides (started_again_note: the launcher was started twice).
void run_case(const Pc *pc, const CaseBlock *block, const char *case_folder, Bytes *problems,
              Bytes *notes);
extern const char started_again_note[];
