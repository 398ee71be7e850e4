// The test child's records of what it was started with, and the case's expectations of them.
#pragma once

#include "case_file.h"
#include "pc.h"

// Checks the records in report (the child's report file, null when there is none) against
// the block's "children" and "expect" lines; adds a line to problems for each difference.
void check_children(const Pc *pc, const char *case_folder, const CaseBlock *block, char *report,
                    Bytes *problems);
