#include "path_element.h"

const char *read_path_element(const char *rest, char *element, size_t capacity) {
  while (*rest == ';')
    rest++;
  if (*rest == '\0')
    return nullptr;
  size_t length = 0;
  bool in_quotes = false;
  for (; *rest != '\0' && (in_quotes || *rest != ';'); rest++) {
    if (*rest == '"') {
      in_quotes = !in_quotes;
      continue;
    }
    // An element may use capacity - 2 bytes (257 of PATH_ELEMENT_CAPACITY's 259), so that it,
    // a separator and a name of one byte still fit a path of 259 bytes; the byte after
    // those makes the element too long, and ends the search even when more elements follow.
    if (length + 2 >= capacity)
      return nullptr;
    element[length++] = *rest;
  }
  element[length] = '\0';
  while (*rest == ';')
    rest++;
  return rest;
}
