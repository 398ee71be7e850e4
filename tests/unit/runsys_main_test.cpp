// What runsys does with its arguments (runsys_main), run as the whole program from
// runsys_start to ExitProcess: the banner and where it goes, the command text, the exit
// status, and running out of memory at every step.
#include <gtest/gtest.h>

#include <algorithm>

#include "banners.h"
#include "error_kind.h"
#include "stand_in.h"
#include "start.h"

namespace {

using Strings = std::vector<std::string>;

const DWORD archive = 0x20;
const unsigned long windows_nt = 0x0A280105;

stand_in::World &world() { return stand_in::world(); }

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

class RunsysProgram : public testing::Test {
protected:
  void SetUp() override {
    stand_in::reset();
    stand_in::set_environment({"COMSPEC=" + shell, "PATH=C:\\BIN"});
    world().files[shell] = archive;
  }

  static unsigned run(const std::string &command_line) {
    world().command_line = command_line;
    last_error_kind = ERROR_KIND_NONE; // the value a new process starts with
    return stand_in::run_to_exit(runsys_start);
  }

  // The child's command line, when exactly one child was started.
  static std::string child_command_line() {
    EXPECT_EQ(world().process_calls.size(), 1u);
    return world().process_calls.empty() ? "" : world().process_calls[0].command_line;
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

// The expected lines' byte counts, without their line ends.
TEST(RunsysBanner, LineLengths) {
  const size_t lengths[] = {56, 71, 32, 53, 30};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(banners::runsys_lines[i].size(), lengths[i]) << "line " << i + 1;
}

TEST_F(RunsysProgram, BannerWithoutArguments) {
  for (const char *command_line : {"runsys", "runsys \t  \t", "\"C:\\My Tools\\runsys.exe\"", ""}) {
    SCOPED_TRACE(command_line);
    SetUp();
    EXPECT_EQ(run(command_line), 1u);
    EXPECT_EQ(stand_in::written_to(2), banners::runsys_banner);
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
  EXPECT_EQ(world().written[parents], banners::runsys_banner);
  EXPECT_EQ(world().written.size(), 1u) << "written elsewhere too";
}

// A banner that cannot be written changes nothing: status 1 all the same.
TEST_F(RunsysProgram, BannerWriteFailureIgnored) {
  world().std_handles[2] = INVALID_HANDLE_VALUE;
  EXPECT_EQ(run("runsys"), 1u);
  EXPECT_TRUE(world().written.empty());
}

// A shell that was started but whose wait or exit-code read fails is followed by no
// other: not by the fallback shell, nor, when the fallback was found in a network folder
// (whose other failures let the search go on), by the next folder's: the command would run
// twice.
TEST_F(RunsysProgram, FailedWaitStartsNoSecondShell) {
  // The first file is the shell started; a shell that would follow it is at each other.
  struct Case {
    const char *what;
    Strings environment;
    Strings files;
  } cases[] = {
      {"COMSPEC's shell", {"COMSPEC=" + shell}, {shell, ".\\cmd.exe"}},
      {"cmd.exe in a network folder along PATH",
       {"PATH=\\\\srv\\sh\\w;C:\\WINNT\\system32"},
       {"\\\\srv\\sh\\w\\cmd.exe", "C:\\WINNT\\system32\\cmd.exe"}},
  };
  for (const Case &c : cases) {
    for (bool wait_fails : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (wait_fails ? ", wait fails" : ", exit code fails"));
      stand_in::reset();
      stand_in::set_environment(c.environment);
      for (const std::string &file : c.files)
        world().files[file] = archive;
      stand_in::fail_call(1, wait_fails ? "WaitForSingleObject" : "GetExitCodeProcess");
      EXPECT_EQ(run("runsys dir"), 0xFFFFFFFFu);
      EXPECT_EQ(world().process_calls.size(), 1u);
      if (!world().process_calls.empty())
        EXPECT_EQ(world().process_calls[0].application, c.files[0]);
      EXPECT_EQ(world().closed.size(), 2u);
      EXPECT_TRUE(world().written.empty());
    }
  }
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
      {"ampersand inside quotes reaches the shell bare", "runsys \"echo one & echo two\"",
       "command.com /c echo one & echo two"},
      {"ampersand as a word gives the same text", "runsys echo one & echo two",
       "command.com /c echo one & echo two"},
      // A line that begins with a blank has an empty argument 0: the first word is then
      // the command, even the program's own name, and no banner is shown.
      {"leading blank makes the program name the command", " runsys", "command.com /c runsys"},
      {"leading blank before name and words", " runsys dir", "command.com /c runsys dir"},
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

// Up to 511 bytes of text runsys_main needs no heap memory; a longer command is held in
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
