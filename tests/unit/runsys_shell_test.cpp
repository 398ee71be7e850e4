// Running the command text through the command shell, and the whole program: the
// shell chosen, the banner, the command text and the exit status, and running out of
// memory at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "environment.h"
#include "error_kind.h"
#include "handle_slots.h"
#include "lead_bytes.h"
#include "shell.h"
#include "stand_in.h"
#include "start.h"

namespace {

using Strings = std::vector<std::string>;

const DWORD archive = 0x20;
// Only bit 31 tells the families apart.
const unsigned long windows95 = 0x80000004, windows_nt = 0x0A280105;

stand_in::World &world() { return stand_in::world(); }

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

std::string test_name(const char *what) {
  std::string name;
  for (char c : std::string(what))
    name += std::isalnum((unsigned char)c) ? c : '_';
  return name;
}

// What CreateProcessA got: the application name and the command line.
using Started = std::vector<std::pair<std::string, std::string>>;

Started started() {
  Started calls;
  for (const stand_in::ProcessCall &call : world().process_calls)
    calls.emplace_back(call.application, call.command_line);
  return calls;
}

// ---------------------------------------------------------------------------------------
// The shell chosen for "command.com /c dir /w".

struct ShellCase {
  const char *what;
  Strings environment;
  unsigned long version;
  std::map<std::string, DWORD> files;       // existing paths
  std::map<std::string, DWORD> file_errors; // existence test failing with a code
  std::map<std::string, stand_in::ProcessAnswer> processes;
  Strings candidates;
  Started started;
  int result;
  UINT code_page = 1252;
};

const std::string text = "command.com /c dir /w";
const std::string nt_path = "PATH=C:\\WINNT\\system32";
const std::string nt_shell = "C:\\WINNT\\system32\\cmd.exe";
const std::string fallback_nt = "cmd.exe /c " + text;

const ShellCase shell_cases[] = {
    {"COMSPEC on the 95 family",
     {"COMSPEC=C:\\WINDOWS\\COMMAND.COM", "PATH=C:\\WINDOWS;C:\\WINDOWS\\COMMAND"},
     windows95,
     {{"C:\\WINDOWS\\COMMAND.COM", archive}},
     {},
     {{"C:\\WINDOWS\\COMMAND.COM", {0, 3}}},
     {"C:\\WINDOWS\\COMMAND.COM"},
     {{"C:\\WINDOWS\\COMMAND.COM", "C:\\WINDOWS\\COMMAND.COM /c " + text}},
     3},
    {"COMSPEC on the NT family",
     {"COMSPEC=" + nt_shell, nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {},
     {},
     {nt_shell},
     {{nt_shell, nt_shell + " /c " + text}},
     0},
    {"COMSPEC in mixed case",
     {"ComSpec=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh.exe", archive}},
     {},
     {},
     {"C:\\S\\sh.exe"},
     {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}},
     0},
    {"COMSPEC without extension",
     {"COMSPEC=C:\\S\\sh", nt_path},
     windows_nt,
     {{"C:\\S\\sh.bat", archive}},
     {},
     {},
     {"C:\\S\\sh.com", "C:\\S\\sh.exe", "C:\\S\\sh.bat"},
     {{"C:\\S\\sh.bat", "C:\\S\\sh /c " + text}},
     0},
    {"quoted COMSPEC is used as it stands",
     {"COMSPEC=\"C:\\My Shell\\sh.exe\"", nt_path},
     windows_nt,
     {{"\"C:\\My Shell\\sh.exe\"", archive}},
     {},
     {},
     {"\"C:\\My Shell\\sh.exe\""},
     {{"\"C:\\My Shell\\sh.exe\"", "\"C:\\My Shell\\sh.exe\" /c " + text}},
     0},
    {"no COMSPEC on the NT family",
     {nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {},
     {},
     {".\\cmd.exe", nt_shell},
     {{nt_shell, fallback_nt}},
     0},
    {"no COMSPEC on the 95 family, shell in the current directory",
     {"PATH=C:\\WINDOWS"},
     windows95,
     {{".\\command.com", archive}, {"C:\\WINDOWS\\command.com", archive}},
     {},
     {},
     {".\\command.com"},
     {{".\\command.com", "command.com /c " + text}},
     0},
    {"no COMSPEC on the 95 family, shell along PATH",
     {"PATH=C:\\WINDOWS;C:\\WINDOWS\\COMMAND"},
     windows95,
     {{"C:\\WINDOWS\\COMMAND\\command.com", archive}},
     {},
     {},
     {".\\command.com", "C:\\WINDOWS\\command.com", "C:\\WINDOWS\\COMMAND\\command.com"},
     {{"C:\\WINDOWS\\COMMAND\\command.com", "command.com /c " + text}},
     0},
    {"no shell anywhere", {nt_path}, windows_nt, {}, {}, {}, {".\\cmd.exe", nt_shell}, {}, -1},
    {"COMSPEC file missing",
     {"COMSPEC=C:\\NONE\\sh.exe", nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {},
     {},
     {"C:\\NONE\\sh.exe", ".\\cmd.exe", nt_shell},
     {{nt_shell, fallback_nt}},
     0},
    {"bare COMSPEC is not searched for along PATH",
     {"COMSPEC=sh.exe", nt_path},
     windows_nt,
     {{"C:\\WINNT\\system32\\sh.exe", archive}, {nt_shell, archive}},
     {},
     {},
     {".\\sh.exe", ".\\cmd.exe", nt_shell},
     {{nt_shell, fallback_nt}},
     0},
    {"empty COMSPEC is tried, then the fallback",
     {"COMSPEC=", nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {},
     {},
     {".\\.com", ".\\.exe", ".\\.bat", ".\\.cmd", ".\\cmd.exe", nt_shell},
     {{nt_shell, fallback_nt}},
     0},
    {"empty COMSPEC that exists gets an empty command line",
     {"COMSPEC=", nt_path},
     windows_nt,
     {{".\\.com", archive}},
     {},
     {{".\\.com", {0, 4}}},
     {".\\.com"},
     {{".\\.com", ""}},
     4},
    {"COMSPEC access denied",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {{"C:\\S\\sh.exe", 5}},
     {},
     {"C:\\S\\sh.exe", ".\\cmd.exe", nt_shell},
     {{nt_shell, fallback_nt}},
     0},
    {"COMSPEC cannot be started for lack of access",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh.exe", archive}, {nt_shell, archive}},
     {},
     {{"C:\\S\\sh.exe", {32, 0}}},
     {"C:\\S\\sh.exe", ".\\cmd.exe", nt_shell},
     {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}, {nt_shell, fallback_nt}},
     0},
    {"COMSPEC out of memory: no second attempt",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh.exe", archive}, {nt_shell, archive}},
     {},
     {{"C:\\S\\sh.exe", {8, 0}}},
     {"C:\\S\\sh.exe"},
     {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}},
     -1},
    {"COMSPEC no valid program: no second attempt",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh.exe", archive}, {nt_shell, archive}},
     {},
     {{"C:\\S\\sh.exe", {193, 0}}},
     {"C:\\S\\sh.exe"},
     {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}},
     -1},
    {"COMSPEC test fails otherwise: no second attempt",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{nt_shell, archive}},
     {{"C:\\S\\sh.exe", 4}},
     {},
     {"C:\\S\\sh.exe"},
     {},
     -1},
    {"shell returning -1 runs once",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh.exe", archive}, {nt_shell, archive}},
     {},
     {{"C:\\S\\sh.exe", {0, 0xFFFFFFFF}}},
     {"C:\\S\\sh.exe"},
     {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}},
     -1},
    // Bytes of 0x80 and above in COMSPEC: a name part with one before its extension is
    // tried as it stands; a second byte that is a lead byte itself hides no separator; a
    // relative name may begin with a two-byte character, and so does the command line.
    {"COMSPEC whose name has an e acute and an extension: no suffix",
     {"COMSPEC=C:\\S\\sh\xE9.exe", nt_path},
     windows_nt,
     {{"C:\\S\\sh\xE9.exe", archive}, {"C:\\S\\sh\xE9.exe.com", archive}},
     {},
     {},
     {"C:\\S\\sh\xE9.exe"},
     {{"C:\\S\\sh\xE9.exe", "C:\\S\\sh\xE9.exe /c " + text}},
     0},
    {"COMSPEC in a two-byte directory whose second byte is a lead byte",
     {"COMSPEC=C:\\d." + bytes({0x82, 0x9F}) + "\\sh", nt_path},
     windows_nt,
     {{"C:\\d." + bytes({0x82, 0x9F}) + "\\sh.exe", archive}},
     {},
     {},
     {"C:\\d." + bytes({0x82, 0x9F}) + "\\sh.com", "C:\\d." + bytes({0x82, 0x9F}) + "\\sh.exe"},
     {{"C:\\d." + bytes({0x82, 0x9F}) + "\\sh.exe",
       "C:\\d." + bytes({0x82, 0x9F}) + "\\sh /c " + text}},
     0,
     932},
    {"relative COMSPEC beginning with a two-byte character",
     {"COMSPEC=" + bytes({0x95, 0x5C}) + "sh.exe", nt_path},
     windows_nt,
     {{".\\" + bytes({0x95, 0x5C}) + "sh.exe", archive}},
     {},
     {},
     {".\\" + bytes({0x95, 0x5C}) + "sh.exe"},
     {{".\\" + bytes({0x95, 0x5C}) + "sh.exe", bytes({0x95, 0x5C}) + "sh.exe /c " + text}},
     0,
     932},
    {"fallback failing too",
     {"COMSPEC=C:\\S\\sh.exe", nt_path},
     windows_nt,
     {},
     {{"C:\\S\\sh.exe", 5}, {".\\cmd.exe", 5}},
     {},
     {"C:\\S\\sh.exe", ".\\cmd.exe"},
     {},
     -1},
};

void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.what; }

// A fresh world after runsys's start-up, up to the point where it runs the shell.
void start_up(const Strings &environment, unsigned long version, UINT code_page = 1252) {
  stand_in::reset();
  stand_in::set_environment(environment);
  world().code_page = code_page;
  set_up_lead_bytes(code_page);
  fill_handle_slots();
  copy_environment(world().environment.data());
  windows_version = version;
  last_error_kind = ERROR_KIND_NONE;
}

class RunsysShell : public testing::TestWithParam<ShellCase> {};

TEST_P(RunsysShell, ChoosesAndRunsTheShell) {
  const ShellCase &c = GetParam();
  start_up(c.environment, c.version, c.code_page);
  world().files = c.files;
  world().file_errors = c.file_errors;
  world().processes = c.processes;
  int kept = world().live_blocks;

  std::string command_text = text;
  EXPECT_EQ(run_shell_command(command_text.data()), c.result);
  EXPECT_EQ(world().attribute_queries, c.candidates);
  EXPECT_EQ(started(), c.started);
  EXPECT_EQ(command_text, text);
  EXPECT_EQ(world().live_blocks, kept);
  EXPECT_TRUE(world().written.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsysShell, testing::ValuesIn(shell_cases),
                         [](const testing::TestParamInfo<ShellCase> &info) {
                           return test_name(info.param.what);
                         });

// No COMSPEC: cmd.exe along PATH, where the first element makes candidates of about the
// size of the 260-byte buffer. Up to 259 bytes the candidate is tried and the search
// goes on to the next element; from 260 bytes on, and for elements of 258 bytes, it
// ends. The buffer is heap memory of its exact size, so a byte written past it shows.
TEST(RunsysShellPathBounds, CandidatesAroundTheBuffer) {
  for (size_t element_length = 250; element_length <= 258; element_length++) {
    for (bool ends_in_separator : {false, true}) {
      std::string element = "C:\\" + std::string(element_length - 3, 'd');
      if (ends_in_separator)
        element.back() = '\\';
      std::string candidate = element + (ends_in_separator ? "" : "\\") + "cmd.exe";
      SCOPED_TRACE("element of " + std::to_string(element_length) + " bytes, candidate of " +
                   std::to_string(candidate.size()));
      bool tried = element_length <= 257 && candidate.size() < 260;
      start_up({"PATH=" + element + ";C:\\WINNT\\system32"}, windows_nt);
      world().files[nt_shell] = archive;
      int kept = world().live_blocks;

      std::string command_text = text;
      int result = run_shell_command(command_text.data());
      Strings candidates = {".\\cmd.exe"};
      if (tried)
        candidates.insert(candidates.end(), {candidate, nt_shell});
      EXPECT_EQ(world().attribute_queries, candidates);
      EXPECT_EQ(result, tried ? 0 : -1);
      EXPECT_EQ(started(), (tried ? Started{{nt_shell, fallback_nt}} : Started{}));
      EXPECT_EQ(world().live_blocks, kept);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The whole program, from runsys_start to ExitProcess.

class RunsysProgram : public testing::Test {
protected:
  void SetUp() override {
    stand_in::reset();
    stand_in::set_environment({"COMSPEC=" + shell, "PATH=C:\\BIN"});
    world().files[shell] = archive;
  }

  static unsigned run(const std::string &command_line) {
    world().command_line = command_line;
    last_error_kind = ERROR_KIND_NONE; // as in a new process
    return stand_in::run_to_exit(runsys_start);
  }

  // The child's command line, when exactly one child was started.
  static std::string child_command_line() {
    EXPECT_EQ(world().process_calls.size(), 1u);
    return world().process_calls.empty() ? "" : world().process_calls[0].command_line;
  }

  static std::string banner() {
    std::string program_launching_program =
        bytes({0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80, 0x8B, 0x4E,
               0x93, 0xAE, 0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80});
    std::string command_line =
        bytes({0x83, 0x52, 0x83, 0x7D, 0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93});
    std::string lines[] = {
        program_launching_program + "(^^; for Windows95  Version 1.00",
        "Copyright (C) 2026 The runsys developers. Free to use, copy and change.",
        " Usage : RUNSYS [" + command_line + "]",
        bytes({0x81, 0xA6}) + "\"COMMAND.COM /C\" " +
            bytes({0x82, 0xCC, 0x8C, 0xE3, 0x82, 0xC9, 0x81, 0x41, 0x83, 0x52, 0x83, 0x7D,
                   0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93, 0x82, 0xC5,
                   0x8E, 0x77, 0x92, 0xE8, 0x82, 0xB3, 0x82, 0xEA, 0x82, 0xBD}),
        "  " + bytes({0x83, 0x70, 0x83, 0x89, 0x83, 0x81, 0x81, 0x5B, 0x83, 0x5E,
                      0x82, 0xF0, 0x95, 0x74, 0x82, 0xAF, 0x82, 0xC4, 0x8E, 0xC0,
                      0x8D, 0x73, 0x82, 0xB5, 0x82, 0xDC, 0x82, 0xB7}),
    };
    EXPECT_EQ(lines[0].size(), 56u);
    EXPECT_EQ(lines[2].size(), 32u);
    EXPECT_EQ(lines[3].size(), 53u);
    EXPECT_EQ(lines[4].size(), 30u);
    return lines[0] + "\r\n" + lines[1] + "\r\n\r\n" + lines[2] + "\r\n\r\n" + lines[3] + "\r\n" +
           lines[4] + "\r\n";
  }

  static bool called(const char *name) {
    return std::find(world().calls.begin(), world().calls.end(), name) != world().calls.end();
  }

  const std::string shell = "C:\\S\\sh.exe";
};

TEST_F(RunsysProgram, ExitStatusIsTheShellsExitCode) {
  for (DWORD code : {0u, 3u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    SetUp();
    world().processes[shell].exit_code = code;
    EXPECT_EQ(run("runsys dir /w"), code);
    EXPECT_EQ(child_command_line(), shell + " /c command.com /c dir /w");
    EXPECT_TRUE(world().written.empty());
  }
}

TEST_F(RunsysProgram, NoShellGivesAllBitsSet) {
  world().files.clear();
  EXPECT_EQ(run("runsys dir"), 0xFFFFFFFFu);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_TRUE(world().written.empty());
}

TEST_F(RunsysProgram, BannerWithoutArguments) {
  for (const char *command_line : {"runsys", "runsys \t  \t", "\"C:\\My Tools\\runsys.exe\"", ""}) {
    SCOPED_TRACE(command_line);
    SetUp();
    EXPECT_EQ(run(command_line), 1u);
    EXPECT_EQ(stand_in::written_to(2), banner());
    EXPECT_EQ(world().written.size(), 1u) << "written elsewhere too";
    EXPECT_TRUE(world().process_calls.empty());
    EXPECT_TRUE(world().attribute_queries.empty());
    EXPECT_FALSE(called("CompareStringA")) << "an environment variable was looked up";
  }
}

// The banner goes to slot 2: the parent's handle when its table supplies one.
TEST_F(RunsysProgram, BannerToTheInheritedStandardError) {
  const HANDLE parents = (HANDLE)0x60, none = INVALID_HANDLE_VALUE;
  world().file_types[parents] = FILE_TYPE_DISK;
  std::vector<unsigned char> table = {3, 0, 0, 0, 0, 0, 0x01};
  for (HANDLE handle : {none, none, parents})
    for (size_t i = 0; i < sizeof(HANDLE); i++)
      table.push_back((unsigned char)((uintptr_t)handle >> (8 * i)));
  world().startup_reserved = table;

  EXPECT_EQ(run("runsys"), 1u);
  EXPECT_EQ(world().written[parents], banner());
  EXPECT_EQ(world().written.size(), 1u) << "written elsewhere too";
}

// A banner that cannot be written changes nothing: status 1 all the same.
TEST_F(RunsysProgram, BannerWriteFailureIgnored) {
  world().std_handles[2] = INVALID_HANDLE_VALUE;
  EXPECT_EQ(run("runsys"), 1u);
  EXPECT_TRUE(world().written.empty());
}

// A shell that was started but whose wait fails is not followed by the fallback shell.
TEST_F(RunsysProgram, FailedWaitStartsNoSecondShell) {
  world().files[".\\cmd.exe"] = archive;
  world().wait_fails = true;
  EXPECT_EQ(run("runsys dir"), 0xFFFFFFFFu);
  EXPECT_EQ(world().process_calls.size(), 1u);
  EXPECT_EQ(world().closed.size(), 2u);
}

TEST_F(RunsysProgram, CommandText) {
  struct Case {
    const char *what;
    std::string command_line;
    std::string text;
  } cases[] = {
      {"words", "runsys dir /w", "command.com /c dir /w"},
      {"blanks between and around", "runsys \t dir   /w  ", "command.com /c dir /w"},
      {"one empty argument", "runsys \"\"", "command.com /c "},
      {"two empty arguments", "runsys \"\" \"\"", "command.com /c  "},
      {"empty argument in the middle", "runsys a \"\" b", "command.com /c a  b"},
      {"quoted argument loses its quotes", "runsys echo \"a b\"", "command.com /c echo a b"},
      {"escaped quotes stay", "runsys echo \\\"x\\\"", "command.com /c echo \"x\""},
      {"case and double-byte characters kept", "runsys Echo " + bytes({0x95, 0x5C, 0x83, 0x41}),
       "command.com /c Echo " + bytes({0x95, 0x5C, 0x83, 0x41})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(run(c.command_line), 0u);
    EXPECT_EQ(child_command_line(), shell + " /c " + c.text);
  }
}

// Up to 511 bytes of text the entry needs no heap memory; a longer command is held in
// heap memory and reaches the shell whole.
TEST_F(RunsysProgram, LongCommands) {
  struct Case {
    Strings arguments;
    int text_blocks; // heap blocks holding the text while the shell runs
  } cases[] = {
      {{std::string(496, 'a')}, 0},
      {{std::string(200, 'a'), std::string(200, 'b'), std::string(94, 'c')}, 0},
      {{std::string(497, 'a')}, 1},
      {{std::string(200, 'a'), std::string(200, 'b'), std::string(95, 'c')}, 1},
      {{std::string(5000, 'a'), "b"}, 1},
  };
  for (const Case &c : cases) {
    std::string command_line = "runsys", text = "command.com /c";
    for (const std::string &argument : c.arguments) {
      command_line += " " + argument;
      text += " " + argument;
    }
    SCOPED_TRACE(text.size());
    SetUp();
    EXPECT_EQ(run(command_line), 0u);
    EXPECT_EQ(child_command_line(), shell + " /c " + text);
    // Start-up keeps three blocks; the launch holds the command line and handle table.
    ASSERT_EQ(world().process_calls.size(), 1u);
    EXPECT_EQ(world().process_calls[0].live_blocks, 3 + c.text_blocks + 2);
    const std::vector<size_t> &sizes = world().allocation_sizes;
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(std::count(sizes.begin() + 3, sizes.end(), text.size() + 1), c.text_blocks)
        << "the text's memory is not of its exact size";
    EXPECT_EQ(world().live_blocks, 3);
  }
}

// Allocation n of a whole run fails, for n = 1, 2, ... until a run gets through without
// reaching it. Start-up failures end with their message and status 255; a failure later
// on starts nothing and gives -1 quietly (refused: before any file is looked for), or
// costs nothing at all.
enum Outcome { no_lowio, no_arguments, no_environment, refused, fails, unharmed, runs };

struct SweepCase {
  const char *what;
  std::string command_line;
  Strings environment;
  unsigned long version;
  std::map<std::string, DWORD> files;
  bool inherited_slot_40;
  std::vector<Outcome> by_allocation;
  unsigned status; // of a run that completes
};

std::string startup_message(Outcome outcome) {
  switch (outcome) {
  case no_lowio:
    return "\r\nruntime error R6027\r\n- not enough space for lowio initialization\r\n";
  case no_arguments:
    return "\r\nruntime error R6008\r\n- not enough space for arguments\r\n";
  default:
    return "\r\nruntime error R6009\r\n- not enough space for environment\r\n";
  }
}

TEST(RunsysStartToExit, AllocationFailures) {
  const SweepCase cases[] = {
      {"banner",
       "runsys",
       {},
       windows_nt,
       {},
       false,
       {no_lowio, no_arguments, no_environment, runs},
       1},
      // The command line, then the handle table.
      {"COMSPEC",
       "runsys dir /w",
       {"COMSPEC=C:\\S\\sh.exe"},
       windows_nt,
       {{"C:\\S\\sh.exe", archive}},
       false,
       {no_lowio, no_arguments, no_environment, fails, fails, runs},
       0},
      // The command text first.
      {"long command",
       "runsys " + std::string(600, 'x'),
       {"COMSPEC=C:\\S\\sh.exe"},
       windows_nt,
       {{"C:\\S\\sh.exe", archive}},
       false,
       {no_lowio, no_arguments, no_environment, refused, fails, fails, runs},
       0},
      // ".\cmd.exe", the PATH buffer, the command line, the handle table.
      {"fallback along PATH",
       "runsys dir",
       {"PATH=C:\\WINNT\\system32"},
       windows_nt,
       {{"C:\\WINNT\\system32\\cmd.exe", archive}},
       false,
       {no_lowio, no_arguments, no_environment, refused, fails, fails, fails, runs},
       0},
      // COMSPEC's suffixed names, ".\command.com", the command line, the handle table.
      // Without memory for ".\command.com" the kind stays file-not-found from COMSPEC's
      // tests, so the search goes on along PATH, where nothing is found.
      {"fallback after COMSPEC",
       "runsys dir",
       {"COMSPEC=C:\\S\\sh", "PATH=C:\\WINDOWS"},
       0xC3B60004, // as the 95 family reports it
       {{".\\command.com", archive}},
       false,
       {no_lowio, no_arguments, no_environment, refused, fails, fails, fails, runs},
       0},
      // The second slot block is not essential: slot 40 is then not passed on.
      {"second slot block",
       "runsys dir",
       {"COMSPEC=C:\\S\\sh.exe"},
       windows_nt,
       {{"C:\\S\\sh.exe", archive}},
       true,
       {no_lowio, unharmed, no_arguments, no_environment, fails, fails, runs},
       0},
  };
  for (const SweepCase &c : cases) {
    for (size_t n = 1; n <= c.by_allocation.size(); n++) {
      Outcome expected = c.by_allocation[n - 1];
      SCOPED_TRACE(std::string(c.what) + ", failing allocation " + std::to_string(n));
      stand_in::reset();
      stand_in::World &world = stand_in::world();
      world.command_line = c.command_line;
      stand_in::set_environment(c.environment);
      world.version = c.version;
      world.files = c.files;
      const HANDLE slot_40 = (HANDLE)0x40;
      if (c.inherited_slot_40) {
        world.file_types[slot_40] = FILE_TYPE_DISK;
        std::vector<unsigned char> table = {41, 0, 0, 0};
        for (int i = 0; i < 41; i++)
          table.push_back(i == 40 ? 0x01 : 0);
        for (int i = 0; i < 41; i++)
          for (size_t b = 0; b < sizeof(HANDLE); b++)
            table.push_back(i == 40 ? (unsigned char)((uintptr_t)slot_40 >> (8 * b)) : 0xFF);
        world.startup_reserved = table;
      }
      world.fail_allocation = (int)n;
      last_error_kind = ERROR_KIND_NONE;

      unsigned status = stand_in::run_to_exit(runsys_start);

      if (expected == runs) {
        EXPECT_LT(world.allocations, (int)n) << "the sweep should have ended here";
        EXPECT_EQ(status, c.status);
        continue;
      }
      EXPECT_GE(world.allocations, (int)n);
      if (expected == no_lowio || expected == no_arguments || expected == no_environment) {
        EXPECT_EQ(status, 255u);
        EXPECT_EQ(stand_in::written_to(2), startup_message(expected));
        EXPECT_EQ(world.written.size(), 1u) << "written elsewhere too";
        EXPECT_TRUE(world.process_calls.empty());
        EXPECT_EQ(world.live_blocks, (int)n - 1);
        continue;
      }
      EXPECT_TRUE(world.written.empty());
      if (expected == refused || expected == fails) {
        EXPECT_EQ(status, 0xFFFFFFFFu);
        EXPECT_TRUE(world.process_calls.empty());
        if (expected == refused)
          EXPECT_TRUE(world.attribute_queries.empty());
      } else {
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(world.process_calls.size(), 1u);
        EXPECT_EQ(world.process_calls[0].reserved2.size(), 4 + 3 * (1 + sizeof(HANDLE)))
            << "slot 40 passed on without its block";
      }
      // What the launch took is back; only start-up's blocks remain.
      int startup_blocks = c.inherited_slot_40 && expected != unharmed ? 4 : 3;
      EXPECT_EQ(world.live_blocks, startup_blocks);
    }
  }
}

} // namespace
