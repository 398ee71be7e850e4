// The self-test's cases, as the build wrote them (selftest-cases.txt): blocks of "key value"
// lines from "case GROUP NAME" to "end", bytes in hex (see tests/e2e/selftest_cases.py).
#pragma once

#include "tool.h"

struct CaseLine {
  char *key;
  char *value; // the rest of the line, "" when there is none
};

struct CaseBlock {
  CaseLine *lines; // the first is the "case" line; "end" is not among them
  int count;
};

// Cuts the file's text, in place, into its case blocks; false when it is damaged (a block
// not ended, a line outside any block). The blocks live on the heap.
bool case_file_parse(char *text, CaseBlock **blocks, int *block_count);

// The value of the block's first line with this key, or null.
const char *case_value(const CaseBlock *block, const char *key);

// Cuts the next line off *at, without its line end (LF or CR LF); null when none is left.
char *case_line(char **at);

// Cuts the next word (up to a blank) off *at; null when none is left.
char *case_word(char **at);

// Decodes hex, or "-" for no bytes; false when it is not hex.
bool case_bytes(const char *hex, Bytes *out);
