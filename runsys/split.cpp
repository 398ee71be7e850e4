#include "split.h"

#include <windows.h>

#include "heap.h"
#include "lead_bytes.h"
#include "startup_failure.h"

static bool is_blank(char byte) { return byte == ' ' || byte == '\t'; }

// The same rules run twice: once to count (vector and out null), once to fill. The
// counting pass adds up vector entries (with the null entry) and text bytes (with NULs).
struct Splitter {
  const char *at;
  char **vector;
  char *out;
  int entries;
  size_t bytes;
};

static void put(Splitter *split, char byte) {
  if (split->out != nullptr)
    *split->out++ = byte;
  split->bytes++;
}

// Puts out the character at the current byte, a lead byte with the byte after it, and
// steps over it. A lead byte right before the end goes out alone.
static void put_character(Splitter *split) {
  char byte = *split->at++;
  put(split, byte);
  if (is_lead_byte((unsigned char)byte) && *split->at != '\0')
    put(split, *split->at++);
}

static void begin_argument(Splitter *split) {
  if (split->vector != nullptr)
    split->vector[split->entries] = split->out;
  split->entries++;
}

// Argument 0: a quoted name runs to the closing quote, an unquoted one to the first
// blank; backslashes mean nothing here.
//
// Blanks before the name are not skipped: a command line that begins with a blank has an
// empty argument 0, and the program's name, after the blanks, becomes argument 1 and goes
// into the command text with the rest. The line is taken exactly as the parent wrote it;
// callers rely on that.
static void split_program_name(Splitter *split) {
  begin_argument(split);
  if (*split->at == '"') {
    split->at++;
    while (*split->at != '\0' && *split->at != '"')
      put_character(split);
    if (*split->at == '"')
      split->at++;
  } else {
    while (*split->at != '\0' && !is_blank(*split->at))
      put_character(split);
    if (*split->at != '\0')
      split->at++; // the blank that ends it; any further blanks come before argument 1
  }
  put(split, '\0');
}

// One further argument, up to a blank outside quotes or the end. Each turn of the loop
// takes a run of backslashes (possibly none) and the byte after it:
//   - before a quote, 2n backslashes give n and the quote is a delimiter: it opens or
//     closes a quoted part and is dropped; 2n+1 give n and the quote is text, copied;
//   - inside a quoted part, a delimiting quote followed by a second quote closes the part
//     and the second quote is copied as text ("a""b" gives a"b);
//   - backslashes before anything else are copied as they are.
static void split_argument(Splitter *split) {
  bool in_quotes = false;
  begin_argument(split);
  for (;;) {
    size_t backslashes = 0;
    while (*split->at == '\\') {
      split->at++;
      backslashes++;
    }
    // Whether a quote at the current byte is text to copy; a delimiter is not.
    bool quote_is_text = true;
    if (*split->at == '"') {
      if (backslashes % 2 == 0) {
        if (in_quotes && split->at[1] == '"')
          split->at++; // step over the delimiter: the quote after it is the text
        else
          quote_is_text = false;
        in_quotes = !in_quotes;
      }
      backslashes /= 2;
    }
    while (backslashes-- > 0)
      put(split, '\\');
    if (*split->at == '\0' || (!in_quotes && is_blank(*split->at)))
      break;
    if (*split->at == '"' && !quote_is_text)
      split->at++;
    else
      put_character(split);
  }
  put(split, '\0');
}

static void split_text(Splitter *split) {
  split_program_name(split);
  for (;;) {
    while (is_blank(*split->at))
      split->at++;
    if (*split->at == '\0')
      break;
    split_argument(split);
  }
  if (split->vector != nullptr)
    split->vector[split->entries] = nullptr;
  split->entries++;
}

ArgumentList split_command_line(const char *command_line) {
  char program_path[MAX_PATH];
  if (*command_line == '\0') {
    DWORD length = GetModuleFileNameA(nullptr, program_path, MAX_PATH);
    if (length >= MAX_PATH)
      length = MAX_PATH - 1; // cut short, and older systems leave no NUL
    program_path[length] = '\0';
    command_line = program_path;
  }

  Splitter count = {command_line, nullptr, nullptr, 0, 0};
  split_text(&count);
  size_t vector_size = (size_t)count.entries * sizeof(char *);
  char **block = (char **)heap_alloc(vector_size + count.bytes);
  if (block == nullptr)
    startup_failure("R6008\r\n- not enough space for arguments\r\n");

  Splitter fill = {command_line, block, (char *)block + vector_size, 0, 0};
  split_text(&fill);
  ArgumentList list = {fill.entries - 1, block};
  return list;
}
