// What runvia does with its arguments (runvia_main): the banner when no argument follows the
// program name, otherwise the interpreter run with "C:\" and "/C" ahead of the arguments.
#include <gtest/gtest.h>

#include "banners.h"
#include "main.h"
#include "stand_in.h"
#include "start.h"

namespace {

class RunviaMain : public testing::Test {
protected:
  void SetUp() override {
    stand_in::reset();
    world().files["C:\\COMMAND.COM"] = 0x20;
  }
  static stand_in::World &world() { return stand_in::world(); }
};

// The expected lines' byte counts, without their line ends.
TEST(RunviaBanner, LineLengths) {
  const size_t lengths[] = {42, 71, 32, 60, 30};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(banners::runvia_lines[i].size(), lengths[i]) << "line " << i + 1;
}

TEST_F(RunviaMain, BannerWithoutArguments) {
  for (const char *command_line : {"runvia", "runvia ", "  runvia \t \t", "\"C:\\runvia.exe\""}) {
    SCOPED_TRACE(command_line);
    SetUp();
    world().command_line = command_line;

    EXPECT_EQ(stand_in::run_to_exit(runvia_start), 1u);
    EXPECT_EQ(stand_in::written_to(2), banners::runvia_banner);
    EXPECT_EQ(world().written.size(), 1u) << "written to another handle";
    EXPECT_TRUE(world().attribute_queries.empty());
    EXPECT_TRUE(world().process_calls.empty());
  }
}

// The interpreter, "C:\" and "/C" go ahead of the arguments; quotes were consumed by the
// splitting and are not put back.
TEST_F(RunviaMain, ChildCommandLine) {
  const struct {
    const char *command_line;
    const char *child_command_line;
  } cases[] = {
      {"runvia dir /w", "C:\\COMMAND.COM C:\\ /C dir /w"},
      {"runvia \"a b\"", "C:\\COMMAND.COM C:\\ /C a b"},
      {"runvia a \"\" b", "C:\\COMMAND.COM C:\\ /C a  b"},
      {"runvia a \"\"", "C:\\COMMAND.COM C:\\ /C a "},
      {"runvia \"\"", "C:\\COMMAND.COM C:\\ /C "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command_line);
    SetUp();
    world().command_line = c.command_line;
    world().processes["C:\\COMMAND.COM"].exit_code = 4;

    EXPECT_EQ(stand_in::run_to_exit(runvia_start), 4u);
    ASSERT_EQ(world().process_calls.size(), 1u);
    EXPECT_EQ(world().process_calls[0].application, "C:\\COMMAND.COM");
    EXPECT_EQ(world().process_calls[0].command_line, c.child_command_line);
    EXPECT_EQ(world().attribute_queries, std::vector<std::string>{"C:\\COMMAND.COM"});
    EXPECT_TRUE(world().written.empty());
  }
}

// The child argument vector is released after the launch, and the arguments are passed
// on, not copied: runvia_main takes only the vector and the launch's command line.
TEST_F(RunviaMain, ReleasesTheChildVector) {
  char program[] = "C:\\TOOLS\\runvia.exe", dir[] = "dir", wide[] = "/w";
  char *arguments[] = {program, dir, wide, nullptr};
  world().processes["C:\\COMMAND.COM"].exit_code = 5;

  EXPECT_EQ(runvia_main(3, arguments), 5);
  EXPECT_EQ(world().allocations, 2);
  EXPECT_EQ(world().live_blocks, 0);
}

TEST_F(RunviaMain, NoInterpreter) {
  world().files.clear();
  world().command_line = "runvia dir";

  EXPECT_EQ(stand_in::run_to_exit(runvia_start), 0xFFFFFFFFu);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_TRUE(world().written.empty());
}

} // namespace
