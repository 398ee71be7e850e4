// Splitting runvia's command line: quotes, backslash-quote pairs, blanks, lead bytes.
#include <gtest/gtest.h>

#include "split.h"
#include "stand_in.h"

namespace {

std::vector<std::string> split(const std::string &command_line) {
  stand_in::reset();
  stand_in::world().module_path = "C:\\TOOLS\\runvia.exe";
  ArgumentList list = split_command_line(command_line.c_str());
  std::vector<std::string> arguments(list.vector, list.vector + list.count);
  EXPECT_EQ(list.vector[list.count], nullptr);
  return arguments;
}

TEST(RunviaSplit, ArgumentZeroIsTheProgramPath) {
  EXPECT_EQ(split("runvia dir /w"),
            (std::vector<std::string>{"C:\\TOOLS\\runvia.exe", "dir", "/w"}));
}

} // namespace
