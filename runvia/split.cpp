#include "split.h"

#include <windows.h>

#include "heap.h"
#include "stderr.h"
#include "text.h"

static bool is_blank(char byte) { return byte == ' ' || byte == '\t'; }

static const char *skip_blanks(const char *at) {
  while (is_blank(*at))
    at++;
  return at;
}

// The vector grows 16 entries at a time; the closing null entry needs a slot too.
static void append(ArgumentList *list, int *capacity, char *argument) {
  if (list->count == *capacity) {
    int grown = *capacity + 16;
    void *vector = heap_grow(list->vector, (size_t)grown * sizeof(char *));
    if (vector == nullptr)
      exit_with_message("No space for command line argument vector", 1);
    list->vector = (char **)vector;
    *capacity = grown;
  }
  list->vector[list->count++] = argument;
}

// Puts out one character from *from and steps over it: a backslash-quote pair as a
// quote, a lead byte with the byte after it, anything else as itself.
static void copy_character(const char **from, char **to) {
  const char *at = *from;
  if (at[0] == '\\' && at[1] == '"') {
    *(*to)++ = '"';
    *from = at + 2;
  } else if (IsDBCSLeadByte((BYTE)at[0]) && at[1] != '\0') {
    *(*to)++ = at[0];
    *(*to)++ = at[1];
    *from = at + 2;
  } else {
    *(*to)++ = at[0];
    *from = at + 1;
  }
}

// Copies one argument from *from up to the next blank outside quotes, or the end.
static void copy_argument(const char **from, char **to) {
  while (**from != '\0' && !is_blank(**from)) {
    if (**from != '"') {
      copy_character(from, to);
      continue;
    }
    (*from)++;
    while (**from != '\0' && **from != '"')
      copy_character(from, to);
    if (**from == '"')
      (*from)++;
  }
}

ArgumentList split_command_line(const char *command_line) {
  ArgumentList list = {0, nullptr};
  int capacity = 0;

  char path[MAX_PATH];
  DWORD path_length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (path_length >= MAX_PATH)
    path_length = MAX_PATH - 1; // cut short, and older systems leave no NUL
  path[path_length] = '\0';
  // Argument 0's slot is taken before its copy, with a placeholder until the copy is made,
  // so that the vector's first 16 slots are asked for first: short of memory, the program
  // says "No space for command line argument vector" before it could say "No space for
  // command line argument". The messages can arise only in that fixed order (slots, copy
  // of argument 0, text buffer, further slots), which callers rely on.
  append(&list, &capacity, nullptr);
  char *program = (char *)heap_alloc(path_length + 1);
  if (program == nullptr)
    exit_with_message("No space for command line argument", 1);
  copy_bytes(program, path, path_length + 1);
  list.vector[0] = program;

  // The program-name token ends at the first blank; quotes mean nothing in it. Callers have
  // always had the rest of the line split from there (the guide shows the trap this sets
  // for a quoted path with a blank); argument 0 does not come from it.
  const char *at = skip_blanks(command_line);
  while (*at != '\0' && !is_blank(*at))
    at++;

  // Every argument follows at least one blank that is not copied, and no rule puts out
  // more bytes than it reads, so the rest of the line plus one byte always suffices.
  char *text = (char *)heap_alloc(text_length(at) + 1);
  if (text == nullptr)
    exit_with_message("No space for copy of command line", 1);

  for (;;) {
    at = skip_blanks(at);
    if (*at == '\0')
      break;
    char *argument = text;
    copy_argument(&at, &text);
    *text++ = '\0';
    append(&list, &capacity, argument);
    if (*at == '\0')
      break;
    at++;
  }
  append(&list, &capacity, nullptr);
  list.count--;
  return list;
}
