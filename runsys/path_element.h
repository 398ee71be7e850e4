// Reading the directories of PATH one at a time.
#pragma once

#include <stddef.h>

enum { PATH_ELEMENT_CAPACITY = 259 };

// Reads the next element of rest into element (at most capacity - 2 bytes, then a NUL)
// and returns the rest after it. Quote characters are dropped and the ';' between them
// kept. Returns null when nothing is left, or when the element is too long to use.
const char *read_path_element(const char *rest, char *element, size_t capacity);
