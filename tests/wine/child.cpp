// Test child: records what it was started with and exits with a chosen code.
//
// Environment:
//   CHILD_REPORT    file to append the record to (nothing is recorded when unset)
//   CHILD_STDOUT    text written to standard output, followed by CR LF
//   CHILD_SLEEP_MS  milliseconds to sleep before exiting
//   CHILD_CRASH     when set, the child ends through an access violation that nothing
//                   handles but its own top-level filter: the exit code is the exception's
//                   (on the Windows 95 family the filter ends the child with it itself)
//   CHILD_EXIT      exit code, decimal or 0x-hex, all 32 bits (default 0)
//
// The record is text, one "key value" line each, byte strings in hex:
//   child
//   cmdline <hex of GetCommandLineA>
//   module <hex of GetModuleFileNameA>
//   cwd <hex of GetCurrentDirectoryA>
//   env <hex of GetEnvironmentStringsA: entries each ended by a NUL>
//   reserved <cbReserved2> <hex of lpReserved2, or - when null>
//   stdin|stdout|stderr <handle> <GetFileType, or - for a null or invalid handle>
//   end
#include <windows.h>

#include "tool.h"

static void add_line(Bytes *record, const char *key, const void *bytes, size_t length) {
  bytes_text(record, key);
  bytes_text(record, " ");
  bytes_hex(record, bytes, length);
  bytes_text(record, "\n");
}

static void add_handle(Bytes *record, const char *key, DWORD which) {
  HANDLE handle = GetStdHandle(which);
  bytes_text(record, key);
  bytes_text(record, " ");
  bytes_pointer(record, handle);
  bytes_text(record, " ");
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    bytes_text(record, "-");
  else
    bytes_decimal(record, GetFileType(handle));
  bytes_text(record, "\n");
}

static void report(const char *path) {
  Bytes record = {};
  bytes_text(&record, "child\n");
  const char *command_line = GetCommandLineA();
  add_line(&record, "cmdline", command_line, text_length(command_line));

  char path_buffer[MAX_PATH + 1];
  DWORD length = GetModuleFileNameA(nullptr, path_buffer, MAX_PATH);
  add_line(&record, "module", path_buffer, length);
  length = GetCurrentDirectoryA(MAX_PATH, path_buffer);
  add_line(&record, "cwd", path_buffer, length <= MAX_PATH ? length : 0);

  const char *environment = GetEnvironmentStringsA();
  size_t size = 0;
  while (environment[size] != '\0')
    size += text_length(environment + size) + 1;
  add_line(&record, "env", environment, size);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  bytes_text(&record, "reserved ");
  bytes_decimal(&record, startup.cbReserved2);
  bytes_text(&record, " ");
  if (startup.lpReserved2 == nullptr)
    bytes_text(&record, "-");
  else
    bytes_hex(&record, startup.lpReserved2, startup.cbReserved2);
  bytes_text(&record, "\n");

  add_handle(&record, "stdin", STD_INPUT_HANDLE);
  add_handle(&record, "stdout", STD_OUTPUT_HANDLE);
  add_handle(&record, "stderr", STD_ERROR_HANDLE);
  bytes_text(&record, "end\n");

  // One appending write per record, so that several children can share the file.
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    ExitProcess(0xC0DE0001);
  write_all(file, record.data, record.size);
  CloseHandle(file);
}

// The last handler before the system's: the process ends with the exception's code, as after
// an unhandled one, but the PC's crash handling (a just-in-time debugger, a dump, a dialog)
// never starts. On the Windows NT family the system ends it so. What the Windows 95 family
// makes the status of a process so ended is not known here, so there the child ends itself
// with the exception's code: still a status that no launcher chose, its top bit set.
static LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS *exception) {
  if ((GetVersion() & 0x80000000) != 0)
    ExitProcess(exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

extern "C" ENTRY_ALIGNMENT void child_start() {
  SetUnhandledExceptionFilter(end_with_exception_code);
  if (char *path = environment_value("CHILD_REPORT"))
    report(path);
  if (char *text = environment_value("CHILD_STDOUT")) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    write_all(out, text, text_length(text));
    write_all(out, "\r\n", 2);
  }
  long long number;
  if (char *text = environment_value("CHILD_SLEEP_MS"))
    if (parse_number(text, &number))
      Sleep((DWORD)number);
  // Raised rather than caused: under the i386 emulator a real fault ends the process with
  // another code, and the code of the crash is what the tests compare.
  if (environment_value("CHILD_CRASH") != nullptr) {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    // Back here only where a handler of the system's own went on after it (Wine's Windows 95
    // mode has one that does): the child ends as the crash would have ended it.
    ExitProcess(EXCEPTION_ACCESS_VIOLATION);
  }
  unsigned exit_code = 0;
  if (char *text = environment_value("CHILD_EXIT"))
    if (parse_number(text, &number))
      exit_code = (unsigned)number;
  ExitProcess(exit_code);
}
