// The self-test that users run on their own Windows PC, from a console in the folder it was
// unpacked to: it runs the end-to-end cases against the two launchers beside it and reports
// each as PASS, FAIL or SKIP, on the console and in selftest-report.txt.
//
//   selftest [--keep] [--with-interpreter] [CHECK...]   (see options.h)
//
// It writes nothing outside its own folder: each case runs in a folder of its own under a
// scratch folder made beside the self-test and removed at the end, and every environment
// variable a case needs is handed to the launcher it starts. Only --with-interpreter writes
// one file more, C:\COMMAND.COM, where none is, and removes it again (interpreter.h). Exit status 0
// only when no case failed.
#include <windows.h>

#include "autorun.h"
#include "case_file.h"
#include "interpreter.h"
#include "launch_tool.h"
#include "options.h"
#include "pc.h"
#include "release_sums.h"
#include "release_version.h"
#include "run_case.h"
#include "scratch.h"
#include "sha256.h"
#include "window.h"

// A reason for skipping, and the checks it covers, each "GROUP: NAME" and a line end.
struct Skip {
  Bytes reason;
  Bytes checks;
  int count;
};

// The report, shown line by line as it grows and written to the file at the end.
struct Report {
  Bytes text;
  size_t shown;
  int passed, failed, skipped;
  Skip *skips; // said at the end, each reason once
  int skip_count;
};

static void show(Report *report) {
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), report->text.data + report->shown,
            report->text.size - report->shown);
  report->shown = report->text.size;
}

// Lines of text, each indented under the line before it.
static void add_indented(Report *report, const Bytes *lines) {
  for (size_t i = 0; i < lines->size; i++) {
    if (i == 0 || lines->data[i - 1] == '\n')
      bytes_text(&report->text, "     ");
    bytes_add(&report->text, lines->data + i, 1);
  }
}

// Each program's SHA-256, then whether both are the release's files: a FAIL for each that is
// not, by the checksums the package carries.
static void add_checksums(const Pc *pc, Report *report) {
  static const char *const programs[2] = {"runvia.exe", "runsys.exe"};
  Bytes sums_path = {}, sums = {};
  bytes_text(&sums_path, pc->folder);
  bytes_text(&sums_path, "\\");
  bytes_text(&sums_path, release_sums_name);
  bool sums_read = read_file(sums_path.data, &sums);
  Bytes failures = {};
  int not_release = 0;
  for (int i = 0; i < 2; i++) {
    Bytes path = {}, hash = {}, expected = {};
    bytes_text(&path, pc->folder);
    bytes_text(&path, "\\");
    bytes_text(&path, programs[i]);
    bool hashed = sha256_file(path.data, &hash);
    bytes_text(&report->text, programs[i]);
    bytes_text(&report->text, " SHA-256 ");
    bytes_text(&report->text, hashed ? hash.data : "missing");
    bytes_text(&report->text, "\r\n");
    if (!sums_read)
      continue;
    bool listed = release_sum(sums.data, programs[i], &expected);
    if (listed && hashed && bytes_equal(&expected, &hash))
      continue;
    not_release++;
    bytes_text(&failures, "FAIL package: ");
    bytes_text(&failures, programs[i]);
    bytes_text(&failures, " is not the release's file\r\n     ");
    if (!listed) {
      bytes_text(&failures, release_sums_name);
      bytes_text(&failures, " lists no SHA-256 for it\r\n");
    } else {
      bytes_text(&failures, "SHA-256: expected ");
      bytes_text(&failures, expected.data);
      bytes_text(&failures, " (");
      bytes_text(&failures, release_sums_name);
      bytes_text(&failures, "), came ");
      bytes_text(&failures, hashed ? hash.data : "none: the file is missing");
      bytes_text(&failures, "\r\n");
    }
  }
  if (!sums_read) {
    bytes_text(&failures, "FAIL package: cannot read ");
    bytes_text(&failures, sums_path.data);
    bytes_text(&failures, ", which lists the release's checksums\r\n");
    not_release++;
  } else if (not_release == 0) {
    bytes_text(&report->text, "Both are the release's files, by the checksums in ");
    bytes_text(&report->text, release_sums_name);
    bytes_text(&report->text, "\r\n");
  }
  bytes_add(&report->text, failures.data, failures.size);
  report->failed += not_release;
}

static void add_heading(const Pc *pc, const Options *options, Report *report) {
  bytes_text(&report->text, "runvia and runsys self-test, package " RELEASE_VERSION_TEXT "\r\n");
  add_checksums(pc, report);
  pc_describe(pc, &report->text);
  bytes_text(&report->text,
             options->with_interpreter
                 ? "With --with-interpreter: the test child at C:\\COMMAND.COM "
                   "for runvia's checks, removed at the end\r\n"
                 : "Without --with-interpreter: nothing written at C:\\COMMAND.COM\r\n");
  // A report of some checks must not pass for one of all.
  if (options->check_count > 0) {
    bytes_text(&report->text, "Only the checks named:");
    for (int k = 0; k < options->check_count; k++) {
      bytes_text(&report->text, " \"");
      bytes_text(&report->text, options->checks[k]);
      bytes_text(&report->text, "\"");
    }
    bytes_text(&report->text, "\r\n");
  }
  show(report);
}

// "WORD GROUP: NAME"; a failure's problems follow, indented, and then the notes.
static void add_result(Report *report, const char *word, const char *group, const char *name,
                       const Bytes *more, const Bytes *notes = nullptr) {
  Bytes *text = &report->text;
  bytes_text(text, word);
  bytes_text(text, " ");
  bytes_text(text, group);
  bytes_text(text, ": ");
  bytes_text(text, name);
  bytes_text(text, "\r\n");
  if (text_equal(word, "FAIL"))
    add_indented(report, more);
  if (notes != nullptr)
    add_indented(report, notes);
  show(report);
}

// Keeps the skipped check under its reason, for add_skips; detail, where there is one, is said
// after the check's name.
static void add_skip(Report *report, const char *group, const char *name, const Bytes *reason,
                     const Bytes *detail) {
  Skip *skip = nullptr;
  for (int k = 0; k < report->skip_count && skip == nullptr; k++)
    if (bytes_equal(&report->skips[k].reason, reason))
      skip = &report->skips[k];
  if (skip == nullptr) {
    report->skips = (Skip *)heap_grow(report->skips, (report->skip_count + 1) * sizeof(Skip));
    skip = &report->skips[report->skip_count++];
    bytes_add(&skip->reason, reason->data, reason->size);
  }
  bytes_text(&skip->checks, "     ");
  bytes_text(&skip->checks, group);
  bytes_text(&skip->checks, ": ");
  bytes_text(&skip->checks, name);
  if (detail->size > 0) {
    bytes_text(&skip->checks, " (");
    bytes_add(&skip->checks, detail->data, detail->size);
    bytes_text(&skip->checks, ")");
  }
  bytes_text(&skip->checks, "\r\n");
  skip->count++;
  report->skipped++;
}

// Each reason for skipping once, with the checks it covers below it; runvia's checks that
// the option would run, in one line that says how.
static void add_skips(Report *report) {
  for (int k = 0; k < report->skip_count; k++) {
    const Skip *skip = &report->skips[k];
    bytes_text(&report->text, "SKIP ");
    if (text_equal(skip->reason.data, interpreter_skip_reason)) {
      bytes_decimal(&report->text, skip->count);
      bytes_text(&report->text, " ");
      bytes_add(&report->text, skip->reason.data, skip->reason.size);
      bytes_text(&report->text, "\r\n");
      continue;
    }
    bytes_add(&report->text, skip->reason.data, skip->reason.size);
    bytes_text(&report->text, ":\r\n");
    bytes_add(&report->text, skip->checks.data, skip->checks.size);
  }
  show(report);
}

// A failure of the self-test itself, not of a case: what it could not do, with which file.
static void add_failure(Report *report, const char *group, const char *name, const char *what,
                        const char *path) {
  Bytes why = {};
  bytes_text(&why, what);
  bytes_text(&why, path);
  bytes_text(&why, "\r\n");
  add_result(report, "FAIL", group, name, &why);
  report->failed++;
}

// Whether a path would be read otherwise inside a command line: a blank splits it (runvia's
// own name ends at the first one, even in quotes), and a lead byte may take a backslash.
static bool needs_short_name(const char *path) {
  for (; *path != '\0'; path++)
    if (*path == ' ' || (unsigned char)*path >= 0x80)
      return true;
  return false;
}

// A folder beside the self-test that does not exist yet: "selftest-scratch", or with a number.
// Its short name stands for it where the long one holds a blank or a byte of 0x80 and above.
// False, with the reason in why, when none can be made or the short name is missing: then no
// check can run, which is no fault of the launchers.
static bool make_scratch(const Pc *pc, Bytes *scratch, Bytes *why) {
  static const int tries = 100;
  bool made = false;
  for (int number = 1; !made && number <= tries; number++) {
    scratch->size = 0;
    bytes_text(scratch, pc->folder);
    bytes_text(scratch, "\\selftest-scratch");
    if (number > 1)
      bytes_decimal(scratch, number);
    made = CreateDirectoryA(scratch->data, nullptr) != 0;
  }
  if (!made) {
    DWORD error = GetLastError();
    bytes_text(why, "The self-test cannot make its scratch folder in ");
    bytes_text(why, pc->folder);
    bytes_text(why, " (error ");
    bytes_decimal(why, error);
    bytes_text(why, "): unpack it into a folder you can write to.\r\n");
    return false;
  }
  if (!needs_short_name(scratch->data))
    return true;
  char short_name[MAX_PATH];
  DWORD length = GetShortPathNameA(scratch->data, short_name, MAX_PATH);
  if (length > 0 && length < MAX_PATH && !needs_short_name(short_name)) {
    scratch->size = 0;
    bytes_text(scratch, short_name);
    return true;
  }
  // This drive makes no short names: the checks' command lines would part the path.
  bytes_text(why, "This folder's path holds a blank or a byte of 0x80 and above, and this drive "
                  "gives it no short name: move the self-test's folder to a path without them, "
                  "C:\\selftest say.\r\n");
  RemoveDirectoryA(scratch->data);
  return false;
}

// Whether the case is among those the user named (all are, when none was named); marks each
// argument that names it as used.
static bool chosen(const Options *options, const char *group, const char *name, bool *used) {
  bool any = options->check_count == 0;
  for (int k = 0; k < options->check_count; k++)
    if (names_check(options->checks[k], group, name))
      any = used[k] = true;
  return any;
}

static void run_cases(const Pc *pc, const Options *options, const Bytes *scratch, CaseBlock *blocks,
                      int count, Report *report) {
  bool *used = (bool *)heap_grow(nullptr, options->check_count + 1);
  for (int i = 0; i < count && !interpreter_run_stopped(); i++) {
    char *name = blocks[i].lines[0].value;
    const char *group = case_word(&name); // the group ends at the first blank, the name follows
    if (group == nullptr || !chosen(options, group, name, used))
      continue;
    Bytes reason = {}, detail = {}, problems = {}, notes = {}, folder = {};
    if (case_skip_reason(pc, &blocks[i], options->with_interpreter, &reason, &detail)) {
      add_skip(report, group, name, &reason, &detail);
      continue;
    }
    bytes_text(&folder, scratch->data);
    bytes_text(&folder, "\\");
    bytes_decimal(&folder, i + 1);
    InterpreterNeed need = interpreter_need(case_value(&blocks[i], "needs-interpreter"));
    bool real_shell = runs_real_shell(&blocks[i]); // asked first: running cuts the lines
    if (interpreter_prepare(pc, need, &problems))
      run_case(pc, &blocks[i], folder.data, &problems, &notes);
    bool failed = problems.size > 0;
    if (failed && real_shell)
      autorun_note(&problems);
    add_result(report, failed ? "FAIL" : "PASS", group, name, &problems, &notes);
    (failed ? report->failed : report->passed)++;
  }
  bool removed = false;
  if (interpreter_run_stopped(&removed)) {
    add_failure(report, "run", "stopped",
                "by Ctrl+C or the window's closing: the checks after the last one shown did "
                "not run",
                removed ? "; C:\\COMMAND.COM was removed at once" : "");
    return;
  }
  // A check asked for by a name that matches none would otherwise pass unnoticed.
  for (int k = 0; k < options->check_count; k++)
    if (!used[k])
      add_failure(report, "options", options->checks[k], "no check is named so", "");
}

extern "C" ENTRY_ALIGNMENT void selftest_start() {
  // A crashing case must end its process, not ask the user what to do about it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  Options options = {};
  options_read(&options);
  if (options.unknown != nullptr) {
    static const char usage[] =
        "selftest: unknown option; use: selftest [--keep] [--with-interpreter] [CHECK...]\r\n";
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), usage, sizeof usage - 1);
    end_when_read(2);
  }
  Pc pc = {};
  pc_read(&pc);
  Bytes refused = {};
  if (options.with_interpreter && !interpreter_take(&pc, &refused)) {
    // As the guide quotes them: two lines, each within its width.
    bytes_text(&refused, ".\r\nNothing was changed and no check ran; plain selftest runs the "
                         "others.\r\n");
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), refused.data, refused.size);
    end_when_read(2);
  }
  Report report = {};
  add_heading(&pc, &options, &report);

  Bytes cases_path = {}, cases = {};
  bytes_text(&cases_path, pc.folder);
  bytes_text(&cases_path, "\\selftest-cases.txt");
  CaseBlock *blocks = nullptr;
  int count = 0;
  if (!read_file(cases_path.data, &cases) || !case_file_parse(cases.data, &blocks, &count)) {
    add_failure(&report, "cases", "selftest-cases.txt", "cannot read ", cases_path.data);
    count = 0;
  }

  Bytes scratch = {}, no_scratch = {};
  bool scratch_made = make_scratch(&pc, &scratch, &no_scratch);
  if (scratch_made)
    run_cases(&pc, &options, &scratch, blocks, count, &report);
  if (!interpreter_give_back())
    add_failure(&report, "interpreter", "removed at the end",
                "could not remove C:\\COMMAND.COM, which the self-test put there: remove it "
                "by hand",
                "");
  if (scratch_made && !options.keep && !remove_tree(scratch.data))
    add_failure(&report, "scratch", "removed at the end", "could not remove ", scratch.data);
  if (!scratch_made) {
    bytes_add(&report.text, no_scratch.data, no_scratch.size);
    bytes_text(&report.text, "No check ran.\r\n");
  }

  add_skips(&report);
  bytes_decimal(&report.text, report.passed);
  bytes_text(&report.text, " passed, ");
  bytes_decimal(&report.text, report.failed);
  bytes_text(&report.text, " failed, ");
  bytes_decimal(&report.text, report.skipped);
  bytes_text(&report.text, " skipped\r\n");
  show(&report);
  Bytes report_path = {};
  bytes_text(&report_path, pc.folder);
  bytes_text(&report_path, "\\selftest-report.txt");
  if (!write_new_file(report_path.data, report.text.data, report.text.size))
    report.failed++;
  end_when_read(!scratch_made ? 2 : report.failed == 0 ? 0 : 1);
}
