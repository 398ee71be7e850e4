#include "run_case.h"

#include "child_record.h"
#include "describe.h"
#include "interpreter.h"
#include "job.h"
#include "launch_tool.h"
#include "scratch.h"

static const DWORD case_timeout_ms = 60000; // a hang fails the case instead of the run

const char interpreter_skip_reason[] =
    "checks of runvia that need C:\\COMMAND.COM: selftest --with-interpreter runs them too "
    "(see SELFTEST.txt)";

const char started_again_note[] =
    "started again: Windows could not set up the launcher's process the first time "
    "(error 1359)";

const char every_pc_skip_reason[] =
    "on every PC: these need what only the project's own tests under Wine give";

bool case_skip_reason(const Pc *pc, const CaseBlock *block, bool with_interpreter, Bytes *reason,
                      Bytes *detail) {
  if (const char *why = case_value(block, "skip")) {
    bytes_text(reason, every_pc_skip_reason);
    bytes_text(detail, why);
    return true;
  }
  long long code_page = 0;
  const char *text = case_value(block, "needs-cp");
  // Bytes of 0x80 and above, each a character of its own, read the same in every code page
  // of one byte a character.
  if (text != nullptr && text_equal(text, "single-byte") && !pc->single_byte_code_page) {
    bytes_text(reason, "this PC's ANSI code page is ");
    bytes_decimal(reason, pc->ansi_code_page);
    bytes_text(reason, ", these need one of one byte a character: they run where the language "
                       "for non-Unicode programs is English, say");
    return true;
  }
  if (text != nullptr && parse_number(text, &code_page) && code_page != pc->ansi_code_page) {
    bytes_text(reason, "this PC's ANSI code page is ");
    bytes_decimal(reason, pc->ansi_code_page);
    bytes_text(reason, ", these need ");
    bytes_decimal(reason, code_page);
    bytes_text(reason, ": they run where the language for non-Unicode programs is ");
    if (code_page == 932) {
      bytes_text(reason, "Japanese");
    } else {
      bytes_text(reason, "that of code page ");
      bytes_decimal(reason, code_page);
    }
    return true;
  }
  text = case_value(block, "needs-family");
  if (text != nullptr && text_equal(text, "nt") != pc->nt_family) {
    bytes_text(reason, pc->nt_family ? "this PC is of the Windows NT family, these need Windows "
                                       "95, 98 or Me: they run only there"
                                     : "this PC is Windows 95, 98 or Me, these need the NT "
                                       "family: they run on Windows NT, 2000 and later");
    return true;
  }
  text = case_value(block, "needs-interpreter");
  InterpreterNeed need = interpreter_need(text);
  if ((need == INTERPRETER_CHILD || need == INTERPRETER_DIR) && !with_interpreter) {
    bytes_text(reason, interpreter_skip_reason);
    return true;
  }
  if (text != nullptr && text_equal(text, "yes") && !pc->interpreter_exists) {
    bytes_text(reason, pc->nt_family ? "this PC has no C:\\COMMAND.COM, which only Windows 95, "
                                       "98 and Me have: these run only there"
                                     : "this PC has no C:\\COMMAND.COM of its own, these need "
                                       "it: they run where Windows 95, 98 or Me has its own");
    return true;
  }
  if (need == INTERPRETER_NONE && pc->interpreter_exists) {
    bytes_text(reason, pc->nt_family ? "this PC has something at C:\\COMMAND.COM, these need "
                                       "nothing there: they run where there is nothing"
                                     : "this PC has its own C:\\COMMAND.COM, these need nothing "
                                       "there: they run on Windows NT, 2000 and later");
    return true;
  }
  if (case_value(block, "needs-cmd") != nullptr && !pc->cmd_exists) {
    bytes_text(reason, "this PC has no cmd.exe in its system folder, these need it: they run on "
                       "Windows NT, 2000 and later");
    return true;
  }
  return false;
}

// The case's bytes for key, with its paths put in; false when the case has no such line.
static bool case_path(const Pc *pc, const char *folder, const char *hex, Bytes *out) {
  Bytes raw = {};
  if (hex == nullptr || !case_bytes(hex, &raw))
    return false;
  expand_paths(pc, folder, &raw, out);
  return true;
}

static void in_folder(Bytes *path, const char *folder, const char *name) {
  bytes_text(path, folder);
  bytes_text(path, "\\");
  bytes_text(path, name);
}

// Whether path lies inside folder: it begins with the folder and a backslash, and no part of
// the rest climbs out (".."), names a drive or a stream (':') or parts otherwise ('/').
static bool inside(const char *path, const char *folder) {
  size_t length = text_length(folder);
  for (size_t i = 0; i < length; i++)
    if (ascii_lower(path[i]) != ascii_lower(folder[i]))
      return false;
  if (path[length] != '\\' || path[length + 1] == '\0')
    return false;
  for (const char *at = path + length; *at != '\0'; at++) {
    if (*at == ':' || *at == '/')
      return false;
    if (at[0] == '\\' && at[1] == '.' && at[2] == '.' && (at[3] == '\\' || at[3] == '\0'))
      return false;
  }
  return true;
}

// The self-test's promise: each path a row writes lies in the case's folder. A row that says
// otherwise is a fault of the table, refused here before anything is written.
static bool writes_outside(const Pc *pc, const CaseBlock *block, const char *folder,
                           Bytes *problems) {
  bool outside = false;
  for (int i = 0; i < block->count; i++) {
    const char *key = block->lines[i].key;
    char *value = block->lines[i].value;
    Bytes path = {}, name = {};
    if (text_equal(key, "file")) {
      Bytes copy = {};
      bytes_text(&copy, value);
      char *at = copy.data;
      Bytes raw = {};
      const char *hex = case_word(&at);
      if (hex != nullptr && case_bytes(hex, &raw))
        expand_paths(pc, folder, &raw, &path);
    } else if (text_equal(key, "stream")) {
      const char *file = value;
      while (*file != '\0' && *file != ' ')
        file++;
      if (!starts_with(file, " file:") || !case_bytes(file + 6, &name))
        continue;
      in_folder(&path, folder, name.data);
    } else {
      continue;
    }
    if (path.data == nullptr || !inside(path.data, folder)) {
      bytes_text(problems, "refused by the self-test, a fault of its table: the check would "
                           "write outside its folder: ");
      bytes_text(problems, path.data == nullptr ? value : path.data);
      bytes_text(problems, "\r\n");
      outside = true;
    }
  }
  return outside;
}

// Puts what the line "file PATH KIND" names at PATH.
static void place_file(const Pc *pc, const char *folder, char *value, Bytes *problems) {
  char *hex = case_word(&value);
  char *kind = case_word(&value);
  Bytes path = {}, source = {};
  if (kind == nullptr || !case_path(pc, folder, hex, &path)) {
    bytes_text(problems, "damaged case: a file line\r\n");
    return;
  }
  make_folders(path.data, false);
  bool placed;
  if (text_equal(kind, "dir")) {
    placed = CreateDirectoryA(path.data, nullptr) != 0;
  } else if (starts_with(kind, "data:")) {
    Bytes data = {};
    placed = case_bytes(kind + 5, &data) && write_new_file(path.data, data.data, data.size);
  } else {
    if (text_equal(kind, "cmd"))
      in_folder(&source, pc->system_folder, "cmd.exe");
    else if (text_equal(kind, "child"))
      in_folder(&source, pc->folder, "child.exe");
    else {
      in_folder(&source, pc->folder, kind);
      bytes_text(&source, ".exe");
    }
    placed = CopyFileA(source.data, path.data, FALSE) != 0;
  }
  if (!placed) {
    bytes_text(problems, "could not place ");
    bytes_text(problems, kind);
    bytes_text(problems, " at ");
    bytes_text(problems, path.data);
    bytes_text(problems, "\r\n");
  }
}

// The length of an entry's name: up to its first '=' after the first byte (names of the
// current directories of drives begin with one).
static size_t name_length(const char *entry) {
  size_t length = 1;
  while (entry[length] != '\0' && entry[length] != '=')
    length++;
  return length;
}

static bool same_name(const char *a, const char *b) {
  size_t length = name_length(a);
  if (length != name_length(b))
    return false;
  for (size_t i = 0; i < length; i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

// The launcher's environment: the case's entries and CHILD_REPORT, after the self-test's
// own entries of other names when the case starts from them.
static void make_environment(const Pc *pc, const CaseBlock *block, const char *folder,
                             Bytes *environment) {
  Bytes entries = {}; // the case's, each ended by a NUL
  for (int i = 0; i < block->count; i++) {
    Bytes entry = {};
    if (text_equal(block->lines[i].key, "env") &&
        case_path(pc, folder, block->lines[i].value, &entry))
      bytes_add(&entries, entry.data, entry.size + 1);
  }
  bytes_text(&entries, "CHILD_REPORT=");
  bytes_text(&entries, folder);
  bytes_add(&entries, "\\report.txt", 12);
  bytes_add(environment, "", 0);
  if (case_value(block, "inherit-env") != nullptr) {
    char *own = GetEnvironmentStrings();
    for (const char *entry = own; *entry != '\0'; entry += text_length(entry) + 1) {
      bool replaced = false;
      for (size_t at = 0; at < entries.size; at += text_length(entries.data + at) + 1)
        replaced = replaced || same_name(entry, entries.data + at);
      if (!replaced)
        bytes_add(environment, entry, text_length(entry) + 1);
    }
    FreeEnvironmentStringsA(own);
  }
  bytes_add(environment, entries.data, entries.size);
  bytes_add(environment, "", 1); // the block ends with an empty entry
}

struct Streams {
  HANDLE child_ends[3]; // what the launcher gets, inheritable
  HANDLE read_ends[3];  // our ends of the output pipes, or null
  Bytes output[3];
};

// The launcher's standard handles: the case's pipes and files, the NUL device for the rest
// (a character device, as a console would be, whatever the self-test's own handles are).
static void open_streams(const CaseBlock *block, const char *folder, Streams *streams,
                         Bytes *problems) {
  static const char *const names[3] = {"stdin", "stdout", "stderr"};
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  for (int i = 0; i < 3; i++) {
    const char *kind = nullptr;
    for (int k = 0; k < block->count; k++) {
      const char *value = block->lines[k].value;
      size_t length = text_length(names[i]);
      bool named = text_equal(block->lines[k].key, "stream") && value[length] == ' ';
      for (size_t j = 0; named && j < length; j++)
        named = value[j] == names[i][j];
      if (named)
        kind = value + length + 1;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD access = i == 0 ? GENERIC_READ : GENERIC_WRITE;
    if (kind != nullptr && text_equal(kind, "pipe")) {
      handle = pipe_for_child(i, &streams->read_ends[i]);
    } else {
      Bytes path = {};
      if (kind != nullptr && starts_with(kind, "file:")) {
        Bytes name = {};
        case_bytes(kind + 5, &name);
        in_folder(&path, folder, name.data);
      } else
        bytes_text(&path, "NUL");
      handle = CreateFileA(path.data, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           i == 0 || path.data[0] == 'N' ? OPEN_EXISTING : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      bytes_text(problems, "could not open the launcher's ");
      bytes_text(problems, names[i]);
      bytes_text(problems, "\r\n");
    }
    streams->child_ends[i] = handle;
  }
}

static void check_bytes(const CaseBlock *block, const char *key, const Bytes *came,
                        Bytes *problems) {
  Bytes expected = {};
  const char *hex = case_value(block, key);
  if (hex != nullptr && case_bytes(hex, &expected) && !bytes_equal(&expected, came))
    describe_mismatch(problems, key, &expected, came);
}

static bool contains(const Bytes *text, const Bytes *part) {
  for (size_t at = 0; at + part->size <= text->size; at++) {
    size_t i = 0;
    while (i < part->size && text->data[at + i] == part->data[i])
      i++;
    if (i == part->size)
      return true;
  }
  return false;
}

// Starts the launcher and waits for it, reading its output pipes until it ends. False, with
// a problem said, when it could not be started or did not end in time.
static bool launch(const Pc *pc, const CaseBlock *block, const char *folder, Streams *streams,
                   DWORD *exit_code, Bytes *problems, Bytes *notes) {
  Bytes app = {}, line = {}, directory = {}, environment = {}, reserved = {};
  if (!case_path(pc, folder, case_value(block, "app"), &app) ||
      !case_path(pc, folder, case_value(block, "line"), &line)) {
    bytes_text(problems, "damaged case: no app or line\r\n");
    return false;
  }
  if (!case_path(pc, folder, case_value(block, "cwd"), &directory))
    bytes_text(&directory, folder);
  make_environment(pc, block, folder, &environment);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = streams->child_ends[0];
  startup.hStdOutput = streams->child_ends[1];
  startup.hStdError = streams->child_ends[2];
  if (case_value(block, "parent-table") != nullptr) {
    write_handle_table(streams->child_ends, &reserved);
  } else if (const char *hex = case_value(block, "reserved")) {
    case_bytes(hex, &reserved);
  }
  if (reserved.data != nullptr) {
    startup.lpReserved2 = (BYTE *)reserved.data;
    startup.cbReserved2 = (WORD)reserved.size;
  }
  long long count = 0;
  if (const char *text = case_value(block, "reserved-count"))
    if (parse_number(text, &count))
      startup.cbReserved2 = (WORD)count;

  // Started suspended, so that it is in the job before it can start anything.
  HANDLE job = job_make();
  DWORD suspended = job != nullptr ? CREATE_SUSPENDED : 0;
  PROCESS_INFORMATION launcher = {};
  BOOL started = CreateProcessA(app.data, line.data, nullptr, nullptr, TRUE, suspended,
                                environment.data, directory.data, &startup, &launcher);
  DWORD error = GetLastError();
  // A process that Windows could not set up at all, before any of its code ran (seen now and
  // then with 32-bit Wine under an emulator): started once more, and the report says so.
  if (!started && error == ERROR_INTERNAL_ERROR) {
    bytes_text(notes, started_again_note);
    bytes_text(notes, "\r\n");
    started = CreateProcessA(app.data, line.data, nullptr, nullptr, TRUE, suspended,
                             environment.data, directory.data, &startup, &launcher);
    error = GetLastError();
  }
  for (int i = 0; i < 3; i++)
    if (streams->child_ends[i] != INVALID_HANDLE_VALUE)
      CloseHandle(streams->child_ends[i]);
  if (!started) {
    job_close(job);
    bytes_text(problems, "could not start the launcher: error ");
    bytes_decimal(problems, error);
    bytes_text(problems, "\r\n");
    return false;
  }
  if (job != nullptr && !job_add(job, launcher.hProcess)) {
    job_close(job);
    job = nullptr;
  }
  if (suspended != 0)
    ResumeThread(launcher.hThread);
  // A row may set a shorter limit ("time-limit MS": the tests' planted rows do).
  long long limit = case_timeout_ms;
  if (const char *text = case_value(block, "time-limit"))
    parse_number(text, &limit);
  bool ended = wait_reading(launcher.hProcess, streams->read_ends, streams->output, (DWORD)limit);
  // A planted row ("interrupt", with its time-limit) presses Ctrl+C while its check runs.
  if (!ended && case_value(block, "interrupt") != nullptr) {
    interpreter_interrupt();
    ended = wait_reading(launcher.hProcess, streams->read_ends, streams->output, case_timeout_ms);
  }
  if (!ended) {
    job_end(job, launcher.hProcess);
    WaitForSingleObject(launcher.hProcess, INFINITE);
    bytes_text(problems, "no answer within ");
    bytes_decimal(problems, (unsigned long long)limit / 1000);
    bytes_text(problems, job != nullptr ? " s: ended with all it started\r\n"
                                        : " s: the launcher ended, what it started may run on\r\n");
  }
  // Whatever the launcher left running ends with the job's last handle.
  job_close(job);
  GetExitCodeProcess(launcher.hProcess, exit_code);
  CloseHandle(launcher.hProcess);
  CloseHandle(launcher.hThread);
  return ended;
}

void run_case(const Pc *pc, const CaseBlock *block, const char *case_folder, Bytes *problems,
              Bytes *notes) {
  if (writes_outside(pc, block, case_folder, problems))
    return;
  make_folders(case_folder, true);
  for (int i = 0; i < block->count; i++)
    if (text_equal(block->lines[i].key, "file"))
      place_file(pc, case_folder, block->lines[i].value, problems);
  Streams streams = {};
  open_streams(block, case_folder, &streams, problems);
  DWORD exit_code = 0;
  bool ended = launch(pc, block, case_folder, &streams, &exit_code, problems, notes);
  for (int i = 0; i < 3; i++)
    if (streams.read_ends[i] != nullptr)
      CloseHandle(streams.read_ends[i]);
  if (!ended)
    return;

  long long expected_exit = 0;
  if (const char *text = case_value(block, "exit")) {
    Bytes hex = {};
    bytes_text(&hex, "0x");
    bytes_text(&hex, text);
    parse_number(hex.data, &expected_exit);
  }
  if ((DWORD)expected_exit != exit_code) {
    bytes_text(problems, "exit code: expected ");
    bytes_hex32(problems, (DWORD)expected_exit);
    bytes_text(problems, ", came ");
    bytes_hex32(problems, exit_code);
    bytes_text(problems, "\r\n");
  }
  check_bytes(block, "stdout", &streams.output[1], problems);
  check_bytes(block, "stderr", &streams.output[2], problems);
  Bytes part = {};
  const char *hex = case_value(block, "stdout-has");
  if (hex != nullptr && case_bytes(hex, &part) && !contains(&streams.output[1], &part)) {
    Bytes came = streams.output[1];
    describe_mismatch(problems, "stdout holding", &part, &came);
  }

  Bytes report_path = {}, report = {};
  in_folder(&report_path, case_folder, "report.txt");
  bool reported = read_file(report_path.data, &report);
  check_children(pc, case_folder, block, reported ? report.data : nullptr, problems);
}
