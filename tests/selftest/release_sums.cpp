/*
 * Looks up one program's line in a sha256sum listing, matching the name exactly. It works on a
 * private copy of the text and hands back the digest in lower case.
 */
#include "release_sums.h"

#include "case_file.h"

const char release_sums_name[] = "release-sha256.txt";

static bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool release_sum(const char *sums, const char *name, Bytes *hash) {
  Bytes copy = {};
  bytes_text(&copy, sums);
  char *at = copy.data;
  bool found = false;
  while (char *line = case_line(&at)) {
    // 64 digits, a blank, then a blank (text) or '*' (binary), then the name.
    size_t digits = 0;
    while (digits < 64 && is_hex_digit(ascii_lower(line[digits])))
      digits++;
    // The digit loop stops at the closing NUL, so a short line fails digits < 64 before line[64]
    // or line[65] is read. Upper-case digits pass because ascii_lower folds them.
    if (digits < 64 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*') ||
        !text_equal(line + 66, name))
      continue;
    for (size_t i = 0; i < 64; i++) {
      char digit = ascii_lower(line[i]);
      bytes_add(hash, &digit, 1);
    }
    found = true;
    break;
  }
  HeapFree(GetProcessHeap(), 0, copy.data);
  return found;
}
