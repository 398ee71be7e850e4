#include "launch.h"

#include <windows.h>

#include "char_search.h"
#include "environment.h"
#include "error_kind.h"
#include "handle_slots.h"
#include "heap.h"
#include "path_element.h"
#include "text.h"

static const char *const suffixes[] = {".com", ".exe", ".bat", ".cmd"};

bool path_exists(const char *path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
    return true;
  last_error_kind = error_kind_from_code(GetLastError());
  return false;
}

char *join_command_line(char *const *arguments) {
  size_t size = 2;
  for (int i = 0; arguments[i] != nullptr; i++)
    size += text_length(arguments[i]) + 1;
  char *command_line = (char *)heap_alloc(size);
  if (command_line == nullptr)
    return nullptr;
  char *end = command_line;
  *end = '\0';
  if (arguments[0] == nullptr || arguments[0][0] == '\0')
    return command_line;
  end = copy_text(end, arguments[0]);
  // The rest joined by spaces is empty only when it is one empty argument (or none).
  if (arguments[1] != nullptr && (arguments[1][0] != '\0' || arguments[2] != nullptr)) {
    for (int i = 1; arguments[i] != nullptr; i++) {
      *end++ = ' ';
      end = copy_text(end, arguments[i]);
    }
  }
  return command_line;
}

// Starts the file and waits for it; the child inherits the environment, the current
// directory, the console and the inheritable handles, with the handle-slot table.
static int create_and_wait(const char *file, char *const *arguments) {
  char *command_line = join_command_line(arguments);
  if (command_line == nullptr) {
    last_error_kind = ERROR_KIND_NOT_ENOUGH_MEMORY;
    return -1;
  }
  size_t table_size;
  unsigned char *table = build_inherited_table(&table_size);
  if (table == nullptr) {
    heap_free(command_line);
    last_error_kind = ERROR_KIND_NOT_ENOUGH_MEMORY;
    return -1;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.cbReserved2 = (WORD)table_size;
  startup.lpReserved2 = table;
  PROCESS_INFORMATION child = {};

  // Set before the child exists: a failing CreateProcessA replaces it, and once a child
  // exists it stays none whatever comes back, so that start_nothing_else holds.
  last_error_kind = ERROR_KIND_NONE;
  BOOL created = CreateProcessA(file, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &child);
  DWORD error = GetLastError();
  heap_free(table);
  int result = -1;
  if (!created) {
    last_error_kind = error_kind_from_code(error);
  } else {
    DWORD exit_code;
    if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_FAILED &&
        GetExitCodeProcess(child.hProcess, &exit_code))
      result = (int)exit_code;
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  heap_free(command_line);
  return result;
}

// The later of the last '\' and the last '/', or null.
static const char *find_last_separator(const char *program) {
  const char *backslash = find_last_char(program, '\\');
  const char *slash = find_last_char(program, '/');
  if (backslash != nullptr && (slash == nullptr || backslash > slash))
    return backslash;
  return slash;
}

// Launches base if its name part (the file name within base, from its last separator or
// drive colon on) has a '.', else the first of base plus each suffix that exists. Only the
// name part counts, so a dot in a directory ("C:\my.dir\prog") adds no extension, and a
// name part that ends in '.' counts as having one.
static int launch_candidates(const char *base, const char *name_part, char *const *arguments) {
  if (find_first_char(name_part, '.') != nullptr)
    return path_exists(base) ? create_and_wait(base, arguments) : -1;
  size_t base_length = text_length(base);
  char *candidate = (char *)heap_alloc(base_length + 5);
  if (candidate == nullptr)
    return -1;
  copy_bytes(candidate, base, base_length);
  int result = -1;
  for (const char *suffix : suffixes) {
    copy_text(candidate + base_length, suffix);
    if (path_exists(candidate)) {
      result = create_and_wait(candidate, arguments);
      break;
    }
  }
  heap_free(candidate);
  return result;
}

int launch_no_path_search(const char *program, char *const *arguments) {
  // The name part begins at the last '\' or '/', else at the first ':' ("C:prog"); such a
  // name is tried as it stands. Separators and colons are looked for a character at a
  // time, so the second byte of a two-byte character is never taken for one.
  const char *name_part = find_last_separator(program);
  if (name_part == nullptr)
    name_part = find_first_char(program, ':');
  if (name_part != nullptr)
    return launch_candidates(program, name_part, arguments);
  // A bare name is tried in the current directory only, and there whole.
  char *dotted = (char *)heap_alloc(text_length(program) + 3);
  if (dotted == nullptr)
    return -1;
  copy_text(copy_bytes(dotted, ".\\", 2), program);
  int result = launch_candidates(dotted, program, arguments);
  heap_free(dotted);
  return result;
}

static bool is_slash(char byte) { return byte == '\\' || byte == '/'; }

int launch_path_search(const char *program, char *const *arguments) {
  int result = launch_no_path_search(program, arguments);
  if (start_nothing_else(result) || last_error_kind != ERROR_KIND_FILE_NOT_FOUND)
    return result;
  // A '/' keeps the name out of PATH, a '\' or a ':' does not: "sub\prog.exe" is also
  // looked for under each PATH directory, "sub/prog.exe" only where it stands. Callers
  // rely on exactly this.
  if (find_first_char(program, '/') != nullptr)
    return result;
  const char *rest = find_environment("PATH");
  if (rest == nullptr)
    return result;
  char *candidate = (char *)heap_alloc(MAX_PATH);
  if (candidate == nullptr)
    return result;

  size_t program_length = text_length(program);
  while ((rest = read_path_element(rest, candidate, PATH_ELEMENT_CAPACITY)) != nullptr) {
    size_t length = text_length(candidate);
    // An element empty once its quotes are dropped ("") ends the search, as it always has:
    // it would name the current directory, tried already, and callers see which shells
    // are tried and in what order.
    if (length == 0)
      break;
    // The directory and the name are joined by one separator: none is added after a final
    // '/' or '\', but a final 0x5C that is the second byte of a two-byte character is no
    // '\' (the character search, walking characters, does not find it there), and gets one.
    bool separated =
        candidate[length - 1] == '/' || find_last_char(candidate, '\\') == candidate + length - 1;
    if (!separated)
      candidate[length++] = '\\';
    // A candidate of 260 bytes or more, with its NUL, would not fit the buffer: the search
    // ends here, whatever directories follow.
    if (length + program_length >= MAX_PATH)
      break;
    copy_text(candidate + length, program);
    // The candidate is launched as launch_no_path_search launches a name with a directory,
    // but its name part is placed rather than searched for: the program's own name part,
    // moved along by the directory's length, or, for a bare program, the separator just
    // written on. Searched for, it would go wrong after an element that ends in a lone lead
    // byte, where the separator reads as that byte's second one: the name part would begin
    // inside the directory (whose dots would then count), or, with no other separator in
    // the element, the candidate would be taken for a bare name and get ".\" in front.
    const char *separator = find_last_separator(program);
    const char *name_part =
        separator != nullptr ? candidate + length + (separator - program) : candidate + length - 1;
    result = launch_candidates(candidate, name_part, arguments);
    // Go on while the program was not found here; after a network path's failure of any
    // kind too, since an unreachable server says nothing of the directories after it.
    if (start_nothing_else(result))
      break;
    if (last_error_kind != ERROR_KIND_FILE_NOT_FOUND &&
        !(is_slash(candidate[0]) && is_slash(candidate[1])))
      break;
  }
  heap_free(candidate);
  return result;
}
