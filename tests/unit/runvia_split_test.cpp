// Splitting runvia's command line: quotes, backslash-quote pairs, blanks, lead bytes,
// argument 0, the growing vector, and running out of memory during start-up.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "split.h"
#include "stand_in.h"
#include "start.h"

namespace {

using Strings = std::vector<std::string>;

const char module_path[] = "C:\\TOOLS\\runvia.exe";

// Splits command_line in a fresh world; checks the null entry and argument 0 and
// returns arguments 1 onward.
Strings split(const std::string &command_line, UINT code_page = 1252) {
  stand_in::reset();
  stand_in::world().module_path = module_path;
  stand_in::world().code_page = code_page;
  ArgumentList list = split_command_line(command_line.c_str());
  EXPECT_GE(list.count, 1);
  EXPECT_EQ(list.vector[list.count], nullptr);
  EXPECT_STREQ(list.vector[0], module_path);
  return Strings(list.vector + 1, list.vector + list.count);
}

struct SplitCase {
  const char *what;
  std::string command_line;
  Strings arguments; // 1 onward
  UINT code_page = 1252;
};

// Builds a string from bytes, for the lead-byte cases.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

const SplitCase split_cases[] = {
    {"plain words", "runvia dir /w", {"dir", "/w"}},
    {"blanks and tabs around and between",
     " \t runvia \t copy\t\ta.txt  \t b.txt \t ",
     {"copy", "a.txt", "b.txt"}},
    {"tab ends the program name", "runvia\tdir", {"dir"}},
    {"carriage return and line feed are ordinary", "runvia a\r\nb\x0B", {"a\r\nb\x0B"}},
    {"quoted part with a blank", "runvia \"a b\" c", {"a b", "c"}},
    {"quoted part inside a word", "runvia ab\"c d\"e", {"abc de"}},
    {"tab inside quotes is kept", "runvia \"a\tb\"", {"a\tb"}},
    {"empty quoted argument", "runvia a \"\" b", {"a", "", "b"}},
    {"empty quoted argument alone", "runvia \"\"", {""}},
    {"two quotes in a row vanish", "runvia \"a\"\"b\"", {"ab"}},
    {"quoted parts and plain bytes alternate", "runvia \"a\"b\"c d\"", {"abc d"}},
    {"backslash-quote outside quotes", "runvia \\\"a\\\"", {"\"a\""}},
    {"backslash-quote inside quotes", "runvia \"a \\\"b\\\" c\"", {"a \"b\" c"}},
    {"backslash before a backslash-quote pair", "runvia a\\\\\"b c\"", {"a\\\"b", "c"}},
    {"leading backslash before a pair", "runvia \\\\\"a b\"", {"\\\"a", "b"}},
    {"backslashes without a quote are kept", "runvia C:\\a\\\\b", {"C:\\a\\\\b"}},
    {"backslashes before a blank, a high byte and the end are kept",
     "runvia a\\ b\\\xE9 c\\",
     {"a\\", "b\\\xE9", "c\\"}},
    {"quote after a backslash never closes", "runvia \"C:\\dir\\\" x", {"C:\\dir\" x"}},
    {"two backslashes before the closing quote keep one and never close",
     "runvia \"C:\\dir\\\\\" x",
     {"C:\\dir\\\" x"}},
    {"blanks inside quotes are kept as they are", "runvia echo \"a  b\" c", {"echo", "a  b", "c"}},
    {"backslash right after a closing quote is kept", "runvia \"C:\\dir\"\\ x", {"C:\\dir\\", "x"}},
    {"quoted part that begins and ends with a backslash-quote",
     "runvia \"\\\"a  b\\\"\"",
     {"\"a  b\""}},
    {"a quoted name handed on in quotes, as the guide shows",
     "runvia type \"\\\"C:\\My Files\\a.txt\\\"\"",
     {"type", "\"C:\\My Files\\a.txt\""}},
    {"wildcards are ordinary", "runvia del a?.txt *", {"del", "a?.txt", "*"}},
    {"lone quote at the end", "runvia a \"", {"a", ""}},
    {"unclosed quote runs to the end", "runvia \"unclosed x", {"unclosed x"}},
    {"unclosed quote keeps trailing blanks", "runvia \"x  ", {"x  "}},
    {"program name alone", "runvia", {}},
    {"blanks only after the program name", "runvia \t  \t", {}},
    {"empty command line", "", {}},
    {"quoted program name with a blank",
     "\"C:\\My Tools\\runvia.exe\" dir",
     {"Tools\\runvia.exe dir"}},
    {"quotes mean nothing in the program name", "\"run via\"x y", {"viax y"}},
    // Code page 932: a lead byte takes the next byte along, whatever it is.
    {"second byte 0x5C before a quoted part",
     "runvia " + bytes({0x95, 0x5C, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {bytes({0x95, 0x5C, 0x61, 0x20, 0x62})},
     932},
    {"second byte 0x5C then a backslash-quote pair",
     "runvia " + bytes({0x95, 0x5C, 0x5C, 0x22, 0x61}),
     {bytes({0x95, 0x5C, 0x22, 0x61})},
     932},
    {"second byte is a blank",
     "runvia " + bytes({0x81, 0x20, 0x61, 0x20, 0x62}),
     {bytes({0x81, 0x20, 0x61}), "b"},
     932},
    {"second byte is a quote",
     "runvia " + bytes({0xE0, 0x22, 0x20, 0x61}),
     {bytes({0xE0, 0x22}), "a"},
     932},
    {"second byte is a quote inside quotes",
     "runvia \"" + bytes({0xFC, 0x22}) + "x\" y",
     {bytes({0xFC, 0x22}) + "x", "y"},
     932},
    {"second byte is itself a lead byte, then a quoted part",
     "runvia " + bytes({0x82, 0x9F, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {bytes({0x82, 0x9F, 0x61, 0x20, 0x62})},
     932},
    {"lead byte at the end", "runvia " + bytes({0x95}), {bytes({0x95})}, 932},
    {"lead byte at the end of an unclosed quote",
     "runvia \"a" + bytes({0x9F}),
     {"a" + bytes({0x9F})},
     932},
    {"bytes outside the lead ranges stand alone",
     "runvia " + bytes({0x80, 0x22, 0xA0, 0x22}),
     {bytes({0x80, 0xA0})},
     932},
    {"lead bytes mean nothing in the program name",
     "run" + bytes({0x81}) + " a b",
     {"a", "b"},
     932},
    // The same bytes in code page 1252, which has no lead bytes.
    {"no lead bytes in code page 1252",
     "runvia " + bytes({0x95, 0x5C, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {bytes({0x95, 0x22, 0x61}), "b"}},
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.what; }

class RunviaSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(RunviaSplit, Arguments) {
  const SplitCase &c = GetParam();
  EXPECT_EQ(split(c.command_line, c.code_page), c.arguments);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunviaSplit, testing::ValuesIn(split_cases),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                           std::string name;
                           for (char c : std::string(info.param.what))
                             name += std::isalnum((unsigned char)c) ? c : '_';
                           return name;
                         });

// Argument 0 comes from a 260-byte buffer: at most 259 bytes, NUL-terminated, even when
// the system cuts the path short without a NUL.
TEST(RunviaSplitProgramPath, FitsTheBuffer) {
  struct {
    size_t path_length;
    size_t expected_length;
  } cases[] = {{0, 0}, {1, 1}, {258, 258}, {259, 259}, {260, 259}, {261, 259}, {400, 259}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path_length);
    stand_in::reset();
    std::string path(c.path_length, 'p');
    stand_in::world().module_path = path;
    ArgumentList list = split_command_line("runvia x");
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(std::string(list.vector[0]), path.substr(0, c.expected_length));
    EXPECT_STREQ(list.vector[1], "x");
  }
}

// The vector grows by 16 slots at a time, the null entry taking a slot too: these counts
// put the last argument or the null entry on either side of a boundary.
TEST(RunviaSplitGrowth, ManyArguments) {
  for (int n : {14, 15, 16, 17, 30, 31, 32, 33, 47}) {
    SCOPED_TRACE(n);
    std::string command_line = "runvia";
    Strings expected;
    for (int i = 0; i < n; i++) {
      expected.push_back("a" + std::to_string(i));
      command_line += " " + expected.back();
    }
    EXPECT_EQ(split(command_line), expected);
    // Argument 0, n arguments and the null entry in 16-slot steps, plus argument 0's
    // copy and the text buffer: nothing is allocated more often.
    int slots = n + 2;
    EXPECT_EQ(stand_in::world().allocations, (slots + 15) / 16 + 2);
  }
}

// Start-up, run for real, with the Nth allocation failing. Each failure before
// runvia_main writes one message and ends with status 1; runvia_main's own allocations
// come after.
enum Outcome { vector_full, no_argument_copy, no_text_copy, abnormal, launch_fails, runs };

struct SweepCase {
  const char *what;
  int arguments;
  std::vector<Outcome> by_allocation; // what failing allocation 1, 2, ... leads to
};

std::string command_line_with(int arguments) {
  std::string line = "runvia";
  for (int i = 0; i < arguments; i++)
    line += " x" + std::to_string(i);
  return line;
}

TEST(RunviaStartup, AllocationFailures) {
  const SweepCase cases[] = {
      {"no arguments", 0, {vector_full, no_argument_copy, no_text_copy, runs}},
      {"two arguments",
       2,
       {vector_full, no_argument_copy, no_text_copy, abnormal, launch_fails, runs}},
      {"twenty arguments",
       20,
       {vector_full, no_argument_copy, no_text_copy, vector_full, abnormal, launch_fails, runs}},
      {"forty arguments",
       40,
       {vector_full, no_argument_copy, no_text_copy, vector_full, vector_full, abnormal,
        launch_fails, runs}},
  };
  const std::map<Outcome, std::string> messages = {
      {vector_full, "No space for command line argument vector"},
      {no_argument_copy, "No space for command line argument"},
      {no_text_copy, "No space for copy of command line"},
      {abnormal, "Abnormal program termination"},
  };
  for (const SweepCase &c : cases) {
    for (size_t n = 1; n <= c.by_allocation.size(); n++) {
      Outcome expected = c.by_allocation[n - 1];
      SCOPED_TRACE(std::string(c.what) + ", failing allocation " + std::to_string(n));
      stand_in::reset();
      stand_in::World &world = stand_in::world();
      world.command_line = command_line_with(c.arguments);
      world.files["C:\\COMMAND.COM"] = 0x20;
      world.processes["C:\\COMMAND.COM"].exit_code = 7;
      world.fail_allocation = (int)n;

      unsigned status = stand_in::run_to_exit(runvia_start);

      if (expected == runs) {
        // The sweep ends here: this run never reached the failing allocation.
        EXPECT_LT(world.allocations, (int)n);
        EXPECT_EQ(status, c.arguments == 0 ? 1u : 7u);
        continue;
      }
      EXPECT_GE(world.allocations, (int)n);
      if (expected == launch_fails) {
        EXPECT_EQ(status, 0xFFFFFFFFu);
        EXPECT_TRUE(world.written.empty());
      } else {
        EXPECT_EQ(status, expected == abnormal ? 3u : 1u);
        EXPECT_EQ(stand_in::written_to(2), "\r\n" + messages.at(expected) + "\r\n");
        EXPECT_EQ(world.written.size(), 1u) << "written to another handle";
      }
      EXPECT_TRUE(world.process_calls.empty());
    }
  }
}

} // namespace
