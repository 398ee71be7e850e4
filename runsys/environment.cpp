/*
 * Copies the start-up environment block into one heap block, then answers lookups by name from
 * that copy; copy_environment must run first, or every lookup finds nothing.
 */
#include "environment.h"

#include <windows.h>

#include "heap.h"
#include "startup_failure.h"
#include "text.h"

static char **environment_copy; // entries, then a null entry

void copy_environment(const char *block) {
  environment_copy = nullptr;
  if (block == nullptr)
    return;
  // Starts at 1 for the closing null entry; for "A=1\0=C:=x\0\0" it ends at 2, with 4 text bytes.
  size_t entries = 1;
  size_t bytes = 0;
  for (const char *entry = block; *entry != '\0'; entry += text_length(entry) + 1) {
    if (*entry == '=')
      continue;
    entries++;
    bytes += text_length(entry) + 1;
  }
  size_t vector_size = entries * sizeof(char *);
  // Pointers and texts share one allocation, the texts right after the vector.
  char **copy = (char **)heap_alloc(vector_size + bytes);
  if (copy == nullptr)
    startup_failure("R6009\r\n- not enough space for environment\r\n");

  char **slot = copy;
  char *text = (char *)copy + vector_size;
  for (const char *entry = block; *entry != '\0'; entry += text_length(entry) + 1) {
    if (*entry == '=')
      continue;
    *slot++ = text;
    text = copy_text(text, entry) + 1;
  }
  *slot = nullptr;
  environment_copy = copy;
}

const char *find_environment(const char *name) {
  if (name == nullptr || environment_copy == nullptr)
    return nullptr;
  size_t length = text_length(name);
  for (char **entry = environment_copy; *entry != nullptr; entry++) {
    // The entry must have '=' right after name's length; only then are the name's letters
    // compared.
    if (text_length(*entry) <= length || (*entry)[length] != '=')
      continue;
    if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, *entry, (int)length, name,
                       (int)length) == CSTR_EQUAL)
      return *entry + length + 1;
  }
  return nullptr;
}
