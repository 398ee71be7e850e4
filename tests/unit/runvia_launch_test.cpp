// Starting the interpreter: the existence test, the CreateProcessA call, the wait, the
// exit code and what the launch leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "launch.h"
#include "stand_in.h"
#include "start.h"

namespace {

using Strings = std::vector<std::string>;

const char interpreter[] = "C:\\COMMAND.COM";
const DWORD archive = 0x20, directory = 0x10;

class RunviaLaunch : public testing::Test {
protected:
  void SetUp() override {
    stand_in::reset();
    world().files[interpreter] = archive;
  }
  static stand_in::World &world() { return stand_in::world(); }

  // Launches the interpreter with these arguments as the child argument vector.
  static int launch(Strings arguments) {
    std::vector<char *> vector;
    for (std::string &argument : arguments)
      vector.push_back(argument.data());
    vector.push_back(nullptr);
    return launch_child(interpreter, vector.data());
  }
};

// The file is asked about by exactly that name; nothing is looked for elsewhere.
TEST_F(RunviaLaunch, MissingInterpreterStartsNothing) {
  world().files.clear();
  world().files["C:\\WINDOWS\\COMMAND.COM"] = archive;
  world().files["COMMAND.COM"] = archive;
  stand_in::set_environment({"COMSPEC=C:\\WINDOWS\\COMMAND.COM", "PATH=C:\\WINDOWS"});

  EXPECT_EQ(launch({interpreter, "C:\\", "/C", "dir"}), -1);
  EXPECT_EQ(world().attribute_queries, Strings{interpreter});
  EXPECT_EQ(world().allocations, 0);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_EQ(std::count(world().calls.begin(), world().calls.end(), "GetEnvironmentStrings"), 0);
}

// A directory passes the existence test; CreateProcessA refuses it.
TEST_F(RunviaLaunch, DirectoryPassesTheTestButCannotStart) {
  world().files[interpreter] = directory;
  world().processes[interpreter].error = 5;

  EXPECT_EQ(launch({interpreter, "C:\\", "/C", "dir"}), -1);
  ASSERT_EQ(world().process_calls.size(), 1u);
  EXPECT_TRUE(world().closed.empty());
  EXPECT_TRUE(world().waited.empty());
  EXPECT_EQ(world().live_blocks, 0);
}

TEST_F(RunviaLaunch, CreateProcessArguments) {
  launch({interpreter, "C:\\", "/C", "dir", "/w"});

  ASSERT_EQ(world().process_calls.size(), 1u);
  const stand_in::ProcessCall &call = world().process_calls[0];
  EXPECT_EQ(call.application, interpreter);
  EXPECT_EQ(call.command_line, "C:\\COMMAND.COM C:\\ /C dir /w");
  EXPECT_TRUE(call.inherit_handles);
  EXPECT_EQ(call.creation_flags, 0u);
  EXPECT_TRUE(call.environment_null);
  EXPECT_TRUE(call.directory_null);
  // One inheritable record serves as process and thread attributes.
  EXPECT_TRUE(call.has_attributes);
  EXPECT_TRUE(call.same_attributes);
  EXPECT_EQ(call.attributes_length, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_TRUE(call.attributes_inherit);
  EXPECT_TRUE(call.attributes_no_descriptor);
  EXPECT_EQ(call.startup_cb, sizeof(STARTUPINFOA));
  EXPECT_EQ(call.startup_flags, 0u);
  EXPECT_EQ(call.show_window, 10);
  EXPECT_TRUE(call.reserved2.empty());
  EXPECT_TRUE(call.startup_otherwise_zero);
}

// Elements are joined by single blanks with nothing quoted or escaped.
TEST_F(RunviaLaunch, CommandLineJoining) {
  const struct {
    Strings vector;
    const char *command_line;
  } cases[] = {
      {{interpreter, "C:\\", "/C", "a", "", "b"}, "C:\\COMMAND.COM C:\\ /C a  b"},
      {{interpreter, "C:\\", "/C", "a", ""}, "C:\\COMMAND.COM C:\\ /C a "},
      {{interpreter, "C:\\", "/C", "echo \"hi\"\\", "\t"},
       "C:\\COMMAND.COM C:\\ /C echo \"hi\"\\ \t"},
      {{interpreter}, "C:\\COMMAND.COM"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command_line);
    SetUp();
    launch(c.vector);
    ASSERT_EQ(world().process_calls.size(), 1u);
    EXPECT_EQ(world().process_calls[0].command_line, c.command_line);
  }
}

// The command line is taken at the joined text's length plus one, no more.
TEST_F(RunviaLaunch, CommandLineBlockSize) {
  const Strings vectors[] = {{interpreter, "C:\\", "/C", "dir", "/w"},
                             {interpreter, "C:\\", "/C", "a", ""}};
  for (const Strings &vector : vectors) {
    SetUp();
    launch(vector);
    ASSERT_EQ(world().process_calls.size(), 1u);
    const stand_in::ProcessCall &call = world().process_calls[0];
    SCOPED_TRACE(call.command_line);
    EXPECT_EQ(call.command_line_block, call.command_line.size() + 1);
  }
}

// The wait and the exit code concern the process; both handles are closed, process
// first, and the command line is released.
TEST_F(RunviaLaunch, LeavesNothingBehind) {
  world().processes[interpreter].exit_code = 9;

  EXPECT_EQ(launch({interpreter, "C:\\", "/C", "ver"}), 9);
  ASSERT_EQ(world().process_calls.size(), 1u);
  const stand_in::ProcessCall &call = world().process_calls[0];
  EXPECT_EQ(call.live_blocks, 1);
  EXPECT_EQ(world().live_blocks, 0);
  EXPECT_EQ(world().waited, std::vector<HANDLE>{call.process});
  EXPECT_EQ(world().exit_code_asked, std::vector<HANDLE>{call.process});
  EXPECT_EQ(world().closed, (std::vector<HANDLE>{call.process, call.thread}));
}

// A child that was created but whose end or exit code cannot be learnt counts as -1;
// its handles are still closed.
TEST_F(RunviaLaunch, WaitOrExitCodeFailing) {
  for (bool wait_fails : {true, false}) {
    SCOPED_TRACE(wait_fails ? "wait fails" : "exit code fails");
    SetUp();
    world().processes[interpreter].exit_code = 9;
    stand_in::fail_call(1, wait_fails ? "WaitForSingleObject" : "GetExitCodeProcess");

    EXPECT_EQ(launch({interpreter, "C:\\", "/C", "ver"}), -1);
    ASSERT_EQ(world().process_calls.size(), 1u);
    EXPECT_EQ(world().closed.size(), 2u);
    EXPECT_EQ(world().live_blocks, 0);
  }
}

TEST_F(RunviaLaunch, NoMemoryForTheCommandLine) {
  world().fail_allocation = 1;

  EXPECT_EQ(launch({interpreter, "C:\\", "/C", "ver"}), -1);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_EQ(world().live_blocks, 0);
}

// The child's exit code becomes the program's exit status bit for bit.
TEST_F(RunviaLaunch, ExitCodeReachesTheExitStatus) {
  for (DWORD code : {0u, 1u, 3u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    SetUp();
    world().command_line = "runvia ver";
    world().processes[interpreter].exit_code = code;

    EXPECT_EQ(stand_in::run_to_exit(runvia_start), code);
    EXPECT_EQ(world().process_calls.size(), 1u);
    EXPECT_TRUE(world().written.empty());
  }
}

} // namespace
