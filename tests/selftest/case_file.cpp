/*
 * Cuts a case file's text, in place, into blocks of key and value lines. Blank characters and line
 * ends are overwritten with terminators, so every key and value points into the caller's text,
 * which must outlive the blocks. case_file_parse takes lines from case_line and splits each one at
 * its first blank. A "case" line opens a block and an "end" line closes it. case_word and
 * case_bytes read the values further for callers.
 */
#include "case_file.h"

// The array grows by one entry per line, and the entries keep the given pointers rather than
// copies.
static void add_line(CaseBlock *block, char *key, char *value) {
  block->lines = (CaseLine *)heap_grow(block->lines, (block->count + 1) * sizeof(CaseLine));
  block->lines[block->count].key = key;
  block->lines[block->count].value = value;
  block->count++;
}

bool case_file_parse(char *text, CaseBlock **blocks, int *block_count) {
  *blocks = nullptr;
  *block_count = 0;
  CaseBlock *open = nullptr;
  char *at = text;
  while (char *line = case_line(&at)) {
    if (*line == '\0')
      continue;
    // Only the first blank splits the line: "expect cmdline 6162" gives the key "expect" and the
    // value "cmdline 6162". A line with no blank, such as "end", leaves value at its terminator,
    // so the value is "".
    char *value = line;
    while (*value != '\0' && *value != ' ')
      value++;
    if (*value == ' ')
      *value++ = '\0';
    if (text_equal(line, "case")) {
      // A second "case" before the first block's "end" marks the file as damaged.
      if (open != nullptr)
        return false;
      *blocks = (CaseBlock *)heap_grow(*blocks, (*block_count + 1) * sizeof(CaseBlock));
      // The blocks array only grows while no block is open, so open never points into storage that
      // heap_grow has moved.
      open = &(*blocks)[(*block_count)++];
      add_line(open, line, value);
    } else if (open == nullptr) {
      return false;
    } else if (text_equal(line, "end")) {
      open = nullptr;
    } else {
      add_line(open, line, value);
    }
  }
  // A block still open when the text runs out makes the file damaged, although the blocks read so
  // far stay in *blocks.
  return open == nullptr;
}

// Cuts *at at the first separator: returns what came before it, *at then points after it.
static char *cut_before(char **at, char separator) {
  char *start = *at;
  while (**at != '\0' && **at != separator)
    (*at)++;
  if (**at == separator)
    *(*at)++ = '\0';
  return start;
}

char *case_line(char **at) {
  if (**at == '\0')
    return nullptr;
  char *line = cut_before(at, '\n');
  size_t length = text_length(line);
  // Dropping one trailing CR makes CR LF and LF files read alike.
  if (length > 0 && line[length - 1] == '\r')
    line[length - 1] = '\0';
  return line;
}

const char *case_value(const CaseBlock *block, const char *key) {
  for (int i = 0; i < block->count; i++)
    if (text_equal(block->lines[i].key, key))
      return block->lines[i].value;
  return nullptr;
}

char *case_word(char **at) {
  while (**at == ' ')
    (*at)++;
  // Leading blanks are skipped first, so a run of blanks between two words never yields an empty
  // word.
  return **at == '\0' ? nullptr : cut_before(at, ' ');
}

bool case_bytes(const char *hex, Bytes *out) {
  // A lone "-" stands for an empty value, since an empty word cannot be written between blanks.
  if (text_equal(hex, "-")) {
    bytes_add(out, "", 0);
    return true;
  }
  return hex_decode(hex, text_length(hex), out);
}
