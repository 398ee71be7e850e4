/*
 * Two helpers for the self-test: one tells whether a case block needs the real command shell, the
 * other reads each root's AutoRun value for cmd.exe and appends any string one to the problems
 * text. ADVAPI32 is loaded at run time, so a missing library or entry point adds nothing.
 */
#include "autorun.h"

bool runs_real_shell(const CaseBlock *block) {
  for (int i = 0; i < block->count; i++) {
    const char *key = block->lines[i].key;
    const char *value = block->lines[i].value;
    if (text_equal(key, "needs-cmd"))
      return true;
    if (text_equal(key, "file")) {
      // Skips the first word, so the rest must be exactly " cmd": "x cmd" matches, "x cmd y" does
      // not.
      while (*value != '\0' && *value != ' ')
        value++;
      if (text_equal(value, " cmd"))
        return true;
    }
  }
  return false;
}

typedef LONG(WINAPI *OpenKey)(HKEY, const char *, DWORD, REGSAM, HKEY *);
typedef LONG(WINAPI *QueryValue)(HKEY, const char *, DWORD *, DWORD *, BYTE *, DWORD *);
typedef LONG(WINAPI *CloseKey)(HKEY);

// ADVAPI32 is loaded here, not imported: the self-test imports KERNEL32 alone.
void autorun_note(Bytes *problems) {
  HMODULE advapi32 = LoadLibraryA("ADVAPI32.DLL");
  if (advapi32 == nullptr)
    return;
  OpenKey open_key = (OpenKey)(void (*)())GetProcAddress(advapi32, "RegOpenKeyExA");
  QueryValue query_value = (QueryValue)(void (*)())GetProcAddress(advapi32, "RegQueryValueExA");
  CloseKey close_key = (CloseKey)(void (*)())GetProcAddress(advapi32, "RegCloseKey");
  static const HKEY roots[2] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
  static const char *const root_names[2] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};
  // If any of the three entry points is missing, neither root is read.
  for (int i = 0; i < 2 && open_key != nullptr && query_value != nullptr && close_key != nullptr;
       i++) {
    HKEY key = nullptr;
    if (open_key(roots[i], "Software\\Microsoft\\Command Processor", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      continue;
    // Asked twice: its size first, then the value, on the heap: an AutoRun may be of any
    // length, and a cut one would not show what runs.
    DWORD type = 0, size = 0;
    LONG found = query_value(key, "AutoRun", nullptr, &type, nullptr, &size);
    char *command = nullptr;
    if (found == ERROR_SUCCESS && size > 0) {
      // One byte beyond the reported size, so the NUL written below fits even when the stored
      // value lacks one.
      command = (char *)heap_grow(nullptr, size + 1);
      found = query_value(key, "AutoRun", nullptr, &type, (BYTE *)command, &size);
    }
    close_key(key);
    // Only string types are shown; a value of any other type is still freed below.
    if (found == ERROR_SUCCESS && size > 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      command[size] = '\0';
      bytes_text(problems, "this PC's cmd.exe runs an AutoRun command first, which may be the "
                           "cause (");
      bytes_text(problems, root_names[i]);
      bytes_text(problems, "\\Software\\Microsoft\\Command Processor, AutoRun): ");
      bytes_text(problems, command);
      bytes_text(problems, "\r\n");
    }
    if (command != nullptr)
      HeapFree(GetProcessHeap(), 0, command);
  }
  FreeLibrary(advapi32);
}
