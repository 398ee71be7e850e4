#include "options.h"

// Cuts the next argument off *at into a new string on the heap; null when none is left.
static char *next_argument(const char **at) {
  while (**at == ' ' || **at == '\t')
    (*at)++;
  if (**at == '\0')
    return nullptr;
  Bytes argument = {};
  bool quoted = false;
  for (; **at != '\0' && (quoted || (**at != ' ' && **at != '\t')); (*at)++) {
    if (**at == '"')
      quoted = !quoted;
    else
      bytes_add(&argument, *at, 1);
  }
  bytes_add(&argument, "", 0);
  return argument.data;
}

void options_read(Options *options) {
  *options = {};
  const char *at = GetCommandLineA();
  next_argument(&at); // the program's own name
  while (char *argument = next_argument(&at)) {
    if (text_equal(argument, "--keep")) {
      options->keep = true;
    } else if (text_equal(argument, "--with-interpreter")) {
      options->with_interpreter = true;
    } else if (starts_with(argument, "--") || starts_with(argument, "/")) {
      if (options->unknown == nullptr)
        options->unknown = argument;
    } else {
      options->checks =
          (char **)heap_grow(options->checks, (options->check_count + 1) * sizeof(char *));
      options->checks[options->check_count++] = argument;
    }
  }
}

// Whether text begins with start, letters A to Z in either case.
static bool begins_with(const char *text, const char *start) {
  for (; *start != '\0'; text++, start++)
    if (ascii_lower(*text) != ascii_lower(*start))
      return false;
  return true;
}

bool names_check(const char *argument, const char *group, const char *name) {
  // "runvia" names every group of runvia's checks: "runvia.exit", "runvia.cmdline", ...
  size_t length = text_length(argument);
  if (begins_with(group, argument) && group[length] == '.')
    return true;
  if (!begins_with(argument, group))
    return false;
  argument += text_length(group);
  if (*argument == '\0')
    return true;
  if (*argument != ':')
    return false;
  argument++;
  while (*argument == ' ')
    argument++;
  return begins_with(name, argument);
}
