/*
 * Counts bytes up to a NUL and copies byte by byte; each copy returns where it stopped, so that
 * calls can be chained.
 */
#include "text.h"

size_t text_length(const char *text) {
  size_t length = 0;
  while (text[length] != '\0')
    length++;
  return length;
}

char *copy_bytes(char *to, const char *from, size_t length) {
  for (size_t i = 0; i < length; i++)
    to[i] = from[i];
  return to + length;
}

char *copy_text(char *to, const char *from) {
  char *end = copy_bytes(to, from, text_length(from));
  *end = '\0';
  return end;
}
