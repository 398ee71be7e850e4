// runvia's entry: the banner when no argument follows the program name, otherwise the
// interpreter run with "C:\" and "/C" ahead of the arguments.
#include <gtest/gtest.h>

#include "main.h"
#include "stand_in.h"
#include "start.h"

namespace {

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// The banner as text with line feeds, each of which must go out as CR LF.
std::string banner_lines() {
  return bytes({0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80, 0x8B, 0x4E,
                0x93, 0xAE, 0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80}) +
         "(^^;  Version 1.00\n"
         "Copyright (C) 2026 The runvia developers. Free to use, copy and change.\n\n"
         " Usage : RUNVIA [" +
         bytes(
             {0x83, 0x52, 0x83, 0x7D, 0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93}) +
         "]\n\n" + bytes({0x81, 0xA6}) + "\"C:\\COMMAND.COM C:\\ /C\" " +
         bytes({0x82, 0xCC, 0x8C, 0xE3, 0x82, 0xC9, 0x81, 0x41, 0x83, 0x52, 0x83, 0x7D,
                0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93, 0x82, 0xC5,
                0x8E, 0x77, 0x92, 0xE8, 0x82, 0xB3, 0x82, 0xEA, 0x82, 0xBD}) +
         "\n  " + bytes({0x83, 0x70, 0x83, 0x89, 0x83, 0x81, 0x81, 0x5B, 0x83, 0x5E,
                         0x82, 0xF0, 0x95, 0x74, 0x82, 0xAF, 0x82, 0xC4, 0x8E, 0xC0,
                         0x8D, 0x73, 0x82, 0xB5, 0x82, 0xDC, 0x82, 0xB7}) +
         "\n";
}

std::string with_crlf(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class RunviaEntry : public testing::Test {
protected:
  void SetUp() override {
    stand_in::reset();
    world().files["C:\\COMMAND.COM"] = 0x20;
  }
  static stand_in::World &world() { return stand_in::world(); }
};

TEST_F(RunviaEntry, BannerWithoutArguments) {
  for (const char *command_line : {"runvia", "runvia ", "  runvia \t \t", "\"C:\\runvia.exe\""}) {
    SCOPED_TRACE(command_line);
    SetUp();
    world().command_line = command_line;

    EXPECT_EQ(stand_in::run_to_exit(runvia_start), 1u);
    EXPECT_EQ(stand_in::written_to(2), with_crlf(banner_lines()));
    EXPECT_EQ(world().written.size(), 1u) << "written to another handle";
    EXPECT_TRUE(world().attribute_queries.empty());
    EXPECT_TRUE(world().process_calls.empty());
  }
}

// The interpreter, "C:\" and "/C" go ahead of the arguments; quotes were consumed by the
// splitting and are not put back.
TEST_F(RunviaEntry, ChildCommandLine) {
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
// on, not copied: the entry takes only the vector and the launch's command line.
TEST_F(RunviaEntry, ReleasesTheChildVector) {
  char program[] = "C:\\TOOLS\\runvia.exe", dir[] = "dir", wide[] = "/w";
  char *arguments[] = {program, dir, wide, nullptr};
  world().processes["C:\\COMMAND.COM"].exit_code = 5;

  EXPECT_EQ(runvia_main(3, arguments), 5);
  EXPECT_EQ(world().allocations, 2);
  EXPECT_EQ(world().live_blocks, 0);
}

TEST_F(RunviaEntry, NoInterpreter) {
  world().files.clear();
  world().command_line = "runvia dir";

  EXPECT_EQ(stand_in::run_to_exit(runvia_start), 0xFFFFFFFFu);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_TRUE(world().written.empty());
}

} // namespace
