// Running the command text through the command shell: the shell chosen by COMSPEC and the
// platform family, the fallback along PATH, and what each attempt's failure leads to.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "environment.h"
#include "error_kind.h"
#include "handle_slots.h"
#include "lead_bytes.h"
#include "shell.h"
#include "stand_in.h"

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

// A shell that was started but whose end cannot be waited for, or whose exit code cannot be
// read, gives -1 and no other shell is started: not the fallback after COMSPEC's shell, not
// the fallback found further along PATH after one found in a network folder.
TEST(RunsysShellLostChild, NoSecondShell) {
  const std::string network_shell = "\\\\srv\\sh\\w\\cmd.exe";
  struct Case {
    const char *what;
    Strings environment;
    Started started;
  } cases[] = {
      {"COMSPEC's shell",
       {"COMSPEC=C:\\S\\sh.exe", nt_path},
       {{"C:\\S\\sh.exe", "C:\\S\\sh.exe /c " + text}}},
      {"fallback in a network folder",
       {"PATH=\\\\srv\\sh\\w;C:\\WINNT\\system32"},
       {{network_shell, fallback_nt}}},
  };
  for (const Case &c : cases) {
    for (bool wait_fails : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (wait_fails ? ", wait fails" : ", exit code fails"));
      start_up(c.environment, windows_nt);
      world().files = {{"C:\\S\\sh.exe", archive}, {network_shell, archive}, {nt_shell, archive}};
      stand_in::fail_call(1, wait_fails ? "WaitForSingleObject" : "GetExitCodeProcess");
      int kept = world().live_blocks;

      std::string command_text = text;
      EXPECT_EQ(run_shell_command(command_text.data()), -1);
      EXPECT_EQ(started(), c.started);
      EXPECT_EQ(world().live_blocks, kept);
    }
  }
}

} // namespace
