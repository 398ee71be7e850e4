#include "char_search.h"

#include "lead_bytes.h"

// Steps over one character; a lead byte right before the end ends the walk.
static const char *next_character(const char *at) {
  if (code_page_is_double_byte() && is_lead_byte((unsigned char)*at))
    return at[1] == '\0' ? at + 1 : at + 2;
  return at + 1;
}

const char *find_first_char(const char *text, char wanted) {
  for (const char *at = text; *at != '\0'; at = next_character(at))
    if (*at == wanted)
      return at;
  return nullptr;
}

const char *find_last_char(const char *text, char wanted) {
  const char *found = nullptr;
  for (const char *at = text; *at != '\0'; at = next_character(at))
    if (*at == wanted)
      found = at;
  return found;
}
