// Test parent: starts a program with exactly the given command-line bytes and start-up
// record, waits for it and prints all 32 bits of its exit code.
//
//   parent [options] CMDLINE
//     CMDLINE          the command line in hex, or - for none (null)
// Option values called HEX are bytes in hex, or - for none (an empty string, not null), or
// @ followed by a file's path in hex for the bytes of that file.
//     --app HEX        application name in hex (default: null, taken from the command line)
//     --reserved HEX   lpReserved2 bytes; cbReserved2 is their count unless --cb is given
//     --cb N           cbReserved2 as given, whatever the bytes
//     --handle-table   lpReserved2 is the table a launcher of this program's width passes:
//                      the three standard handles the child gets (so --stdin, --stdout or
//                      --stderr is needed), each open (0x01) and marked 0x08 for a pipe or
//                      0x40 for a character device, at sizeof(HANDLE) bytes a handle
//     --env HEX        the child's whole environment: entries separated by NUL bytes (the
//                      closing NUL is added); default: the parent's own
//     --cwd HEX        the child's current directory (default: the parent's)
//     --stdin KIND     the child's standard handles; KIND is inherit (the parent's own),
//     --stdout KIND    file:HEXPATH (opened for reading for stdin, created anew for output) or
//     --stderr KIND    pipe (output is read until the child ends; stdin gets an empty pipe).
//                      Giving any of them sets STARTF_USESTDHANDLES.
//     --setenv HEX     NAME=VALUE: set in the parent's own environment for this launch (so
//                      that a child given no --env inherits it), removed after it; repeatable
//     --repeat K       launch K times, timing each launch
// Many launches from one process (a process start is dear under an emulator):
//   parent --serve     reads one launch a line from standard input, its options and CMDLINE
//                      as above (no --repeat, --interleave or --cpu), and answers each with
//                      the lines below and "end" (after a first line "ready" once it has
//                      started); ends at the end of its input. Its children
//                      get the NUL device where they would inherit its standard input.
// Timing several programs against each other (the standard handles are inherited):
//     --interleave HEX  one more command line to launch; with --repeat K, K rounds each
//                       launch every target once, CMDLINE being target 0 and the others
//                       numbered in order; each round starts one target later than the one
//                       before, so that no target always follows the same one
//     --target-env HEX  the whole environment of the last --interleave target, as --env
//                       (default: the --env one)
//     --cpu             also report the user and kernel time of each launched process, from
//                       GetProcessTimes on its handle after it ended (Wine 8 reports the
//                       calling process's own times there, not the launched one's)
//
// Prints to its own standard output, one line each:
//   exit=0x%08X            the exit code of the (last) launch
//   stdout=HEX, stderr=HEX what came through a pipe
//   times_us=T,T,...  median_us=T   with --repeat
//   error=N                CreateProcessA failed with GetLastError N (parent exits with 2)
// With --interleave or --cpu, instead, one line each per target I (0 without --interleave):
//   exit.I=0x%08X          the exit code of all its launches, or "mixed" when they differ
//                          or a launch failed
//   exits.I=N,N,...        when mixed: each launch's exit code in decimal, or -E when
//                          CreateProcessA failed with GetLastError E (the rounds go on)
//   times_us.I=T,T,...  median_us.I=T
//   cpu_us.I=T,T,...  median_cpu_us.I=T   with --cpu: user plus kernel time per launch
// Usage errors exit with 64.
#include <windows.h>

#include "launch_tool.h"

enum StreamKind { INHERIT_STREAM, FILE_STREAM, PIPE_STREAM };

struct Stream {
  StreamKind kind;
  Bytes path;
};

// A program timed by --interleave.
struct Target {
  Bytes command_line;
  Bytes environment;
  bool has_environment;
  long long *times;
  long long *cpu;
  long long *exit_codes; // or minus the error of a failed CreateProcessA
  bool mixed;
};

struct Options {
  Bytes application;
  Bytes command_line;
  Bytes reserved;
  Bytes environment;
  Bytes directory;
  Stream streams[3];
  HANDLE read_ends[3]; // our ends of the pipes from the child, or null
  Bytes outputs[3];    // what came through them
  long long reserved_count;
  long long repeat;
  Target *targets;  // CMDLINE's, then the --interleave ones
  int target_count; // CMDLINE and the --interleave ones
  bool has_application;
  bool has_command_line;
  bool has_reserved;
  bool has_count;
  bool handle_table;
  bool has_environment;
  bool has_directory;
  bool redirect;
  bool timing; // --interleave or --cpu given
  bool cpu;
  Bytes settings[8]; // --setenv NAME=VALUE, each a NUL-terminated text
  int setting_count;
};

static const DWORD standard_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
static const char *const stream_names[3] = {"stdin", "stdout", "stderr"};

[[noreturn]] static void usage(const char *what) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  write_all(err, "parent: bad usage: ", 19);
  write_all(err, what, text_length(what));
  write_all(err, "\r\n", 2);
  ExitProcess(64);
}

// The parent's own words never hold blanks, so splitting at blanks is all it needs.
static char *next_word(char **at) {
  while (**at == ' ' || **at == '\t')
    (*at)++;
  if (**at == '\0')
    return nullptr;
  char *word = *at;
  while (**at != '\0' && **at != ' ' && **at != '\t')
    (*at)++;
  if (**at != '\0')
    *(*at)++ = '\0';
  return word;
}

static void skip_program_name(char **at) {
  if (**at == '"') {
    (*at)++;
    while (**at != '\0' && **at != '"')
      (*at)++;
    if (**at == '"')
      (*at)++;
  }
  while (**at != '\0' && **at != ' ' && **at != '\t')
    (*at)++;
}

// Option values are hex, - for no bytes at all, or @ and a file's path in hex for that
// file's bytes (for values longer than a command line can carry as hex).
static void decode(const char *hex, Bytes *out, const char *what) {
  if (text_equal(hex, "-")) {
    bytes_add(out, "", 0);
  } else if (hex[0] == '@') {
    Bytes path = {};
    if (!hex_decode(hex + 1, text_length(hex + 1), &path) || !read_file(path.data, out))
      usage(what);
  } else if (!hex_decode(hex, text_length(hex), out)) {
    usage(what);
  }
}

static void parse_stream(const char *kind, Stream *stream) {
  if (text_equal(kind, "inherit"))
    stream->kind = INHERIT_STREAM;
  else if (text_equal(kind, "pipe"))
    stream->kind = PIPE_STREAM;
  else if (starts_with(kind, "file:")) {
    stream->kind = FILE_STREAM;
    decode(kind + 5, &stream->path, "file path");
  } else
    usage(kind);
}

// Grows the target table to count entries, the new ones zeroed; targets[0] is CMDLINE's.
static void grow_targets(Options *options, int count) {
  options->targets = (Target *)heap_grow(options->targets, count * sizeof(Target));
  options->target_count = count;
}

// The options in the words at `at`, which are cut out of it in place.
static Options parse_options(char *at) {
  Options options = {};
  options.repeat = 1;
  while (char *word = next_word(&at)) {
    if (text_equal(word, "--cpu")) {
      options.cpu = options.timing = true;
      continue;
    }
    if (text_equal(word, "--handle-table")) {
      options.handle_table = true;
      continue;
    }
    if (word[0] != '-' || word[1] != '-') {
      if (options.has_command_line || options.command_line.data != nullptr)
        usage("more than one command line");
      if (!text_equal(word, "-")) {
        decode(word, &options.command_line, "command line");
        options.has_command_line = true;
      } else
        bytes_add(&options.command_line, "", 0);
      continue;
    }
    char *value = next_word(&at);
    if (value == nullptr)
      usage(word);
    long long number;
    if (text_equal(word, "--app")) {
      decode(value, &options.application, "application name");
      options.has_application = true;
    } else if (text_equal(word, "--reserved")) {
      decode(value, &options.reserved, "reserved bytes");
      options.has_reserved = true;
    } else if (text_equal(word, "--env")) {
      decode(value, &options.environment, "environment");
      bytes_add(&options.environment, "", 1); // the block ends with an empty entry
      options.has_environment = true;
    } else if (text_equal(word, "--cwd")) {
      decode(value, &options.directory, "current directory");
      options.has_directory = true;
    } else if (text_equal(word, "--cb") && parse_number(value, &number)) {
      options.reserved_count = number;
      options.has_count = true;
    } else if (text_equal(word, "--interleave")) {
      grow_targets(&options, options.target_count == 0 ? 2 : options.target_count + 1);
      options.timing = true;
      decode(value, &options.targets[options.target_count - 1].command_line, "command line");
    } else if (text_equal(word, "--target-env")) {
      if (options.target_count < 2)
        usage("--target-env before any --interleave");
      Target *target = &options.targets[options.target_count - 1];
      decode(value, &target->environment, "environment");
      bytes_add(&target->environment, "", 1);
      target->has_environment = true;
    } else if (text_equal(word, "--setenv")) {
      if (options.setting_count == 8)
        usage("more than 8 --setenv");
      decode(value, &options.settings[options.setting_count++], "--setenv");
    } else if (text_equal(word, "--repeat") && parse_number(value, &number) && number > 0)
      options.repeat = number;
    else {
      int i = 0;
      while (i < 3 && !(word[2] != '\0' && text_equal(word + 2, stream_names[i])))
        i++;
      if (i == 3)
        usage(word);
      parse_stream(value, &options.streams[i]);
      options.redirect = true;
    }
  }
  if (options.command_line.data == nullptr)
    usage("no command line");
  if (options.handle_table && (!options.redirect || options.has_reserved))
    usage("--handle-table needs --stdin, --stdout or --stderr, and no --reserved");
  if (options.timing) {
    if (options.redirect || options.has_reserved || options.has_count)
      usage("--interleave and --cpu take no --stdin, --stdout, --stderr, --reserved or --cb");
    if (options.target_count == 0)
      grow_targets(&options, 1);
    Target *first = &options.targets[0];
    first->command_line = options.command_line;
    first->environment = options.environment;
    first->has_environment = options.has_environment;
    for (int i = 1; i < options.target_count; i++)
      if (!options.targets[i].has_environment) {
        options.targets[i].environment = options.environment;
        options.targets[i].has_environment = options.has_environment;
      }
  }
  return options;
}

// Makes the handle the child gets for stream i; the caller closes it after the launch.
static HANDLE child_handle(const Stream *stream, int i, HANDLE *read_end) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  switch (stream->kind) {
  case FILE_STREAM:
    return CreateFileA(stream->path.data, i == 0 ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       i == 0 ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  case PIPE_STREAM:
    return pipe_for_child(i, read_end);
  default:
    return inheritable_copy(GetStdHandle(standard_ids[i]));
  }
}

// Sets (or, with value false, removes) each --setenv variable in this process's environment.
static void apply_settings(Options *options, bool set) {
  for (int i = 0; i < options->setting_count; i++) {
    char *name = options->settings[i].data;
    char *equals = name + 1; // a name may begin with "=" (the per-drive directories)
    while (*equals != '\0' && *equals != '=')
      equals++;
    if (*equals == '\0')
      usage("--setenv without NAME=");
    *equals = '\0';
    SetEnvironmentVariableA(name, set ? equals + 1 : nullptr);
    *equals = '=';
  }
}

// One launch. Returns false when CreateProcessA fails, with *error set.
static bool launch(Options *options, DWORD *exit_code, DWORD *error) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  if (options->has_reserved) {
    startup.lpReserved2 = (BYTE *)options->reserved.data;
    startup.cbReserved2 = (WORD)options->reserved.size;
  }
  if (options->has_count)
    startup.cbReserved2 = (WORD)options->reserved_count;
  HANDLE handles[3] = {};
  if (options->redirect) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    for (int i = 0; i < 3; i++) {
      options->read_ends[i] = nullptr;
      options->outputs[i].size = 0;
      handles[i] = child_handle(&options->streams[i], i, &options->read_ends[i]);
    }
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
    if (options->handle_table) {
      write_handle_table(handles, &options->reserved);
      startup.lpReserved2 = (BYTE *)options->reserved.data;
      startup.cbReserved2 = (WORD)options->reserved.size;
    }
  }

  PROCESS_INFORMATION child = {};
  apply_settings(options, true);
  BOOL started = CreateProcessA(
      options->has_application ? options->application.data : nullptr,
      options->has_command_line ? options->command_line.data : nullptr, nullptr, nullptr, TRUE, 0,
      options->has_environment ? options->environment.data : nullptr,
      options->has_directory ? options->directory.data : nullptr, &startup, &child);
  *error = GetLastError();
  apply_settings(options, false);
  for (int i = 0; i < 3; i++)
    if (handles[i] != nullptr && handles[i] != INVALID_HANDLE_VALUE)
      CloseHandle(handles[i]);
  if (started) {
    wait_reading(child.hProcess, options->read_ends, options->outputs, INFINITE);
    GetExitCodeProcess(child.hProcess, exit_code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  for (int i = 0; i < 3; i++)
    if (options->read_ends[i] != nullptr)
      CloseHandle(options->read_ends[i]);
  return started;
}

static long long median(long long *values, long long count) {
  for (long long k = 1; k < count; k++) // insertion sort; the count is small
    for (long long j = k; j > 0 && values[j - 1] > values[j]; j--) {
      long long t = values[j];
      values[j] = values[j - 1];
      values[j - 1] = t;
    }
  return (values[(count - 1) / 2] + values[count / 2]) / 2;
}

static void add_series(Bytes *out, const char *name, int target, long long *values,
                       long long count) {
  bytes_text(out, name);
  bytes_text(out, ".");
  bytes_decimal(out, target);
  bytes_text(out, "=");
  for (long long k = 0; k < count; k++) {
    if (k > 0)
      bytes_text(out, ",");
    if (values[k] < 0)
      bytes_text(out, "-");
    bytes_decimal(out, values[k] < 0 ? -values[k] : values[k]);
  }
  bytes_text(out, "\r\n");
}

static void add_value(Bytes *out, const char *name, int target, long long value) {
  bytes_text(out, name);
  bytes_text(out, ".");
  bytes_decimal(out, target);
  bytes_text(out, "=");
  bytes_decimal(out, value);
  bytes_text(out, "\r\n");
}

static long long microseconds(const FILETIME &time) {
  return (((long long)time.dwHighDateTime << 32) | time.dwLowDateTime) / 10;
}

// --interleave and --cpu: rounds of one launch of each target, the standard handles
// inherited, each launch timed from CreateProcessA to the end of the wait.
[[noreturn]] static void run_timed(Options *options) {
  HANDLE heap = GetProcessHeap();
  long long count = options->repeat;
  int n = options->target_count;
  for (int i = 0; i < n; i++) {
    options->targets[i].times = (long long *)HeapAlloc(heap, 0, count * sizeof(long long));
    options->targets[i].cpu = (long long *)HeapAlloc(heap, 0, count * sizeof(long long));
    options->targets[i].exit_codes = (long long *)HeapAlloc(heap, 0, count * sizeof(long long));
    if (options->targets[i].times == nullptr || options->targets[i].cpu == nullptr ||
        options->targets[i].exit_codes == nullptr)
      ExitProcess(0xDEAD);
  }
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  Bytes out = {};
  for (long long round = 0; round < count; round++)
    for (int j = 0; j < n; j++) {
      Target *target = &options->targets[(round + j) % n];
      STARTUPINFOA startup = {};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION child = {};
      QueryPerformanceCounter(&before);
      BOOL started = CreateProcessA(
          target == options->targets && options->has_application ? options->application.data
                                                                 : nullptr,
          target == options->targets && !options->has_command_line ? nullptr
                                                                   : target->command_line.data,
          nullptr, nullptr, TRUE, 0, target->has_environment ? target->environment.data : nullptr,
          options->has_directory ? options->directory.data : nullptr, &startup, &child);
      if (!started) { // recorded, and the rounds go on: a failure is one more figure
        DWORD error = GetLastError();
        QueryPerformanceCounter(&after);
        target->times[round] = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
        target->exit_codes[round] = -(long long)error;
        target->cpu[round] = 0;
        continue;
      }
      WaitForSingleObject(child.hProcess, INFINITE);
      QueryPerformanceCounter(&after);
      target->times[round] = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
      DWORD exit_code = 0;
      GetExitCodeProcess(child.hProcess, &exit_code);
      target->exit_codes[round] = exit_code;
      FILETIME created, ended, kernel = {}, user = {};
      GetProcessTimes(child.hProcess, &created, &ended, &kernel, &user);
      target->cpu[round] = microseconds(kernel) + microseconds(user);
      CloseHandle(child.hProcess);
      CloseHandle(child.hThread);
    }

  for (int i = 0; i < n; i++) {
    Target *target = &options->targets[i];
    for (long long k = 0; k < count; k++)
      if (target->exit_codes[k] != target->exit_codes[0] || target->exit_codes[k] < 0)
        target->mixed = true;
    bytes_text(&out, "exit.");
    bytes_decimal(&out, i);
    bytes_text(&out, "=");
    if (target->mixed)
      bytes_text(&out, "mixed");
    else
      bytes_hex32(&out, (DWORD)target->exit_codes[0]);
    bytes_text(&out, "\r\n");
    if (target->mixed)
      add_series(&out, "exits", i, target->exit_codes, count);
    add_series(&out, "times_us", i, target->times, count);
    add_value(&out, "median_us", i, median(target->times, count));
    if (options->cpu) {
      add_series(&out, "cpu_us", i, target->cpu, count);
      add_value(&out, "median_cpu_us", i, median(target->cpu, count));
    }
  }
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), out.data, out.size);
  ExitProcess(0);
}

// The report of the launches options asks for: the lines listed at the top, in out.
static void run_launches(Options *options, Bytes *out) {
  long long *times = (long long *)heap_grow(nullptr, options->repeat * sizeof *times);
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  DWORD exit_code = 0, error = 0;
  for (long long k = 0; k < options->repeat; k++) {
    QueryPerformanceCounter(&before);
    bool started = launch(options, &exit_code, &error);
    QueryPerformanceCounter(&after);
    if (!started) {
      bytes_text(out, "error=");
      bytes_decimal(out, error);
      bytes_text(out, "\r\n");
      HeapFree(GetProcessHeap(), 0, times);
      return;
    }
    times[k] = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
  }

  bytes_text(out, "exit=");
  bytes_hex32(out, exit_code);
  bytes_text(out, "\r\n");
  for (int i = 1; i < 3; i++)
    if (options->streams[i].kind == PIPE_STREAM) {
      bytes_text(out, stream_names[i]);
      bytes_text(out, "=");
      bytes_hex(out, options->outputs[i].data, options->outputs[i].size);
      bytes_text(out, "\r\n");
    }
  if (options->repeat > 1) {
    bytes_text(out, "times_us=");
    for (long long k = 0; k < options->repeat; k++) {
      if (k > 0)
        bytes_text(out, ",");
      bytes_decimal(out, times[k]);
    }
    for (long long k = 1; k < options->repeat; k++) // insertion sort; K is small
      for (long long j = k; j > 0 && times[j - 1] > times[j]; j--) {
        long long t = times[j];
        times[j] = times[j - 1];
        times[j - 1] = t;
      }
    bytes_text(out, "\r\nmedian_us=");
    bytes_decimal(out, (times[(options->repeat - 1) / 2] + times[options->repeat / 2]) / 2);
    bytes_text(out, "\r\n");
  }
  HeapFree(GetProcessHeap(), 0, times);
}

// --serve: a launch a line from standard input, each answered as a process of its own would
// be, then "end". The children must not read those lines: where they would inherit the
// standard input, they get the NUL device.
[[noreturn]] static void serve() {
  HANDLE requests = GetStdHandle(STD_INPUT_HANDLE);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  SetStdHandle(STD_INPUT_HANDLE,
               CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  SetHandleInformation(requests, HANDLE_FLAG_INHERIT, 0);
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), "ready\r\n", 7); // it started, and serves
  Bytes line = {};
  char byte;
  DWORD got;
  while (ReadFile(requests, &byte, 1, &got, nullptr) && got == 1) {
    if (byte != '\n') {
      bytes_add(&line, &byte, 1);
      continue;
    }
    bytes_add(&line, "", 1);
    Options options = parse_options(line.data);
    if (options.timing || options.repeat != 1)
      usage("--serve takes no --repeat, --interleave or --cpu");
    Bytes out = {};
    run_launches(&options, &out);
    bytes_text(&out, "end\r\n");
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), out.data, out.size);
    line.size = 0;
  }
  ExitProcess(0);
}

extern "C" ENTRY_ALIGNMENT void parent_start() {
  // GetCommandLineA's text is the process's own; the words are cut out of a copy.
  Bytes line = {};
  bytes_text(&line, GetCommandLineA());
  char *at = line.data;
  skip_program_name(&at);
  while (*at == ' ' || *at == '\t')
    at++;
  if (text_equal(at, "--serve"))
    serve();
  Options options = parse_options(at);
  if (options.timing)
    run_timed(&options);
  Bytes out = {};
  run_launches(&options, &out);
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), out.data, out.size);
  ExitProcess(starts_with(out.data, "error=") ? 2 : 0);
}
