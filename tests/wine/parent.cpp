// Test parent: starts a program with exactly the given command-line bytes and start-up
// record, waits for it and prints all 32 bits of its exit code.
//
//   parent [options] CMDLINE
//     CMDLINE          the command line in hex, or - for none (null)
// Option values called HEX are bytes in hex, or - for none (an empty string, not null).
//     --app HEX        application name in hex (default: null, taken from the command line)
//     --reserved HEX   lpReserved2 bytes; cbReserved2 is their count unless --cb is given
//     --cb N           cbReserved2 as given, whatever the bytes
//     --env HEX        the child's whole environment: entries separated by NUL bytes (the
//                      closing NUL is added); default: the parent's own
//     --cwd HEX        the child's current directory (default: the parent's)
//     --stdin SPEC     the child's standard handles; SPEC is inherit (the parent's own),
//     --stdout SPEC    file:HEXPATH (opened for reading for stdin, created anew for output) or
//     --stderr SPEC    pipe (output is read until the child ends; stdin gets an empty pipe).
//                      Giving any of them sets STARTF_USESTDHANDLES.
//     --repeat K       launch K times, timing each launch
//
// Prints to its own standard output, one line each:
//   exit=0x%08X            the exit code of the (last) launch
//   stdout=HEX, stderr=HEX what came through a pipe
//   times_us=T,T,...  median_us=T   with --repeat
//   error=N                CreateProcessA failed with GetLastError N (parent exits with 2)
// Usage errors exit with 64.
#include <windows.h>

#include "tool.h"

enum StreamKind { INHERIT_STREAM, FILE_STREAM, PIPE_STREAM };

struct Stream {
  StreamKind kind;
  Bytes path;
  HANDLE read_end; // our end of a pipe from the child
  Bytes output;
};

struct Options {
  Bytes application;
  bool has_application;
  Bytes command_line;
  bool has_command_line;
  Bytes reserved;
  bool has_reserved;
  long long reserved_count;
  bool has_count;
  Bytes environment;
  bool has_environment;
  Bytes directory;
  bool has_directory;
  Stream streams[3];
  bool redirect;
  long long repeat;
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

// Option values are hex, or - for no bytes at all.
static void decode(const char *hex, Bytes *out, const char *what) {
  if (text_equal(hex, "-"))
    bytes_add(out, "", 0);
  else if (!hex_decode(hex, text_length(hex), out))
    usage(what);
}

static void parse_stream(const char *spec, Stream *stream) {
  if (text_equal(spec, "inherit"))
    stream->kind = INHERIT_STREAM;
  else if (text_equal(spec, "pipe"))
    stream->kind = PIPE_STREAM;
  else if (spec[0] == 'f' && spec[1] == 'i' && spec[2] == 'l' && spec[3] == 'e' && spec[4] == ':') {
    stream->kind = FILE_STREAM;
    decode(spec + 5, &stream->path, "file path");
  } else
    usage(spec);
}

static Options parse_options() {
  Options options = {};
  options.repeat = 1;
  // GetCommandLineA's text is the process's own; the words are cut out of a copy.
  Bytes line = {};
  bytes_text(&line, GetCommandLineA());
  char *at = line.data;
  skip_program_name(&at);
  while (char *word = next_word(&at)) {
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
  return options;
}

static HANDLE inheritable_copy(HANDLE handle) {
  HANDLE copy = handle;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  return copy;
}

// Makes the handle the child gets for stream i; the caller closes it after the launch.
static HANDLE child_handle(Stream *stream, int i) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  switch (stream->kind) {
  case FILE_STREAM:
    return CreateFileA(stream->path.data, i == 0 ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       i == 0 ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  case PIPE_STREAM: {
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
      return INVALID_HANDLE_VALUE;
    if (i == 0) { // an empty input: the child reads end of file at once
      CloseHandle(write_end);
      return inheritable_copy(read_end);
    }
    stream->read_end = read_end;
    HANDLE child_end = inheritable_copy(write_end);
    CloseHandle(write_end);
    return child_end;
  }
  default:
    return inheritable_copy(GetStdHandle(standard_ids[i]));
  }
}

// Takes what is waiting in the pipe now, without blocking.
static void drain(Stream *stream) {
  DWORD available = 0;
  while (PeekNamedPipe(stream->read_end, nullptr, 0, nullptr, &available, nullptr) &&
         available > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(stream->read_end, buffer, available < sizeof buffer ? available : sizeof buffer,
                  &got, nullptr) ||
        got == 0)
      return;
    bytes_add(&stream->output, buffer, got);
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
      options->streams[i].read_end = nullptr;
      options->streams[i].output.size = 0;
      handles[i] = child_handle(&options->streams[i], i);
    }
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
  }

  PROCESS_INFORMATION child = {};
  BOOL started = CreateProcessA(
      options->has_application ? options->application.data : nullptr,
      options->has_command_line ? options->command_line.data : nullptr, nullptr, nullptr, TRUE, 0,
      options->has_environment ? options->environment.data : nullptr,
      options->has_directory ? options->directory.data : nullptr, &startup, &child);
  *error = GetLastError();
  for (int i = 0; i < 3; i++)
    if (handles[i] != nullptr && handles[i] != INVALID_HANDLE_VALUE)
      CloseHandle(handles[i]);
  if (started) {
    // Read until the child ends, not until end of file: a grandchild may keep the pipe open.
    for (;;) {
      DWORD waited = WaitForSingleObject(child.hProcess, 5);
      for (int i = 1; i < 3; i++)
        if (options->streams[i].read_end != nullptr)
          drain(&options->streams[i]);
      if (waited != WAIT_TIMEOUT)
        break;
    }
    GetExitCodeProcess(child.hProcess, exit_code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  for (int i = 1; i < 3; i++)
    if (options->streams[i].read_end != nullptr)
      CloseHandle(options->streams[i].read_end);
  return started;
}

extern "C" ENTRY_ALIGNMENT void parent_start() {
  Options options = parse_options();
  Bytes out = {};
  long long *times = (long long *)HeapAlloc(GetProcessHeap(), 0, options.repeat * sizeof *times);
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  DWORD exit_code = 0, error = 0;
  for (long long k = 0; k < options.repeat; k++) {
    QueryPerformanceCounter(&before);
    bool started = launch(&options, &exit_code, &error);
    QueryPerformanceCounter(&after);
    if (!started) {
      bytes_text(&out, "error=");
      bytes_decimal(&out, error);
      bytes_text(&out, "\r\n");
      write_all(GetStdHandle(STD_OUTPUT_HANDLE), out.data, out.size);
      ExitProcess(2);
    }
    times[k] = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
  }

  bytes_text(&out, "exit=");
  bytes_hex32(&out, exit_code);
  bytes_text(&out, "\r\n");
  for (int i = 1; i < 3; i++)
    if (options.streams[i].kind == PIPE_STREAM) {
      bytes_text(&out, stream_names[i]);
      bytes_text(&out, "=");
      bytes_hex(&out, options.streams[i].output.data, options.streams[i].output.size);
      bytes_text(&out, "\r\n");
    }
  if (options.repeat > 1) {
    bytes_text(&out, "times_us=");
    for (long long k = 0; k < options.repeat; k++) {
      if (k > 0)
        bytes_text(&out, ",");
      bytes_decimal(&out, times[k]);
    }
    for (long long k = 1; k < options.repeat; k++) // insertion sort; K is small
      for (long long j = k; j > 0 && times[j - 1] > times[j]; j--) {
        long long t = times[j];
        times[j] = times[j - 1];
        times[j - 1] = t;
      }
    bytes_text(&out, "\r\nmedian_us=");
    bytes_decimal(&out, (times[(options.repeat - 1) / 2] + times[options.repeat / 2]) / 2);
    bytes_text(&out, "\r\n");
  }
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), out.data, out.size);
  ExitProcess(0);
}
