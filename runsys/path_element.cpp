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
    // One byte short of the capacity's usable part means the element is too long.
    if (length + 2 >= capacity)
      return nullptr;
    element[length++] = *rest;
  }
  element[length] = '\0';
  while (*rest == ';')
    rest++;
  return rest;
}
