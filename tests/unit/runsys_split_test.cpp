// Splitting runsys's command line: argument 0, quotes and backslashes, lead bytes, the
// single block that holds the whole list, and the lead-byte table of each code page.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "lead_bytes.h"
#include "split.h"
#include "stand_in.h"

namespace {

using Strings = std::vector<std::string>;

const char module_path[] = "C:\\TOOLS\\runsys.exe";

// Builds a string from bytes, for the lead-byte cases.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// Splits command_line in a fresh world and returns every argument, 0 included. The text
// sits in a buffer of exactly its size, so that reading past its NUL trips the address
// sanitizer. Checks the layout of the one block: the vector with its null entry, then the
// texts one after another, filling the block to its last byte.
Strings split(const std::string &command_line, UINT code_page = 1252,
              const std::string &path = module_path) {
  stand_in::reset();
  stand_in::world().module_path = path;
  stand_in::world().code_page = code_page;
  set_up_lead_bytes(code_page);
  std::vector<char> text(command_line.begin(), command_line.end());
  text.push_back('\0');

  ArgumentList list = split_command_line(text.data());

  const stand_in::World &world = stand_in::world();
  EXPECT_EQ(world.allocations, 1);
  EXPECT_GE(list.count, 1);
  if (world.allocations != 1 || list.count < 1)
    return {};
  EXPECT_EQ(list.vector[list.count], nullptr);
  const char *expected_at = (const char *)(list.vector + list.count + 1);
  Strings arguments;
  for (int i = 0; i < list.count; i++) {
    EXPECT_EQ(list.vector[i], expected_at) << "argument " << i;
    arguments.push_back(list.vector[i]);
    expected_at = list.vector[i] + std::strlen(list.vector[i]) + 1;
  }
  EXPECT_EQ((size_t)(expected_at - (const char *)list.vector), world.allocation_sizes[0])
      << "the block is not sized by its contents";
  return arguments;
}

struct SplitCase {
  const char *what;
  std::string command_line;
  Strings arguments; // from argument 0 on
  UINT code_page = 1252;
};

const SplitCase split_cases[] = {
    {"plain words", "runsys dir /w", {"runsys", "dir", "/w"}},
    {"blanks and tabs around and between",
     "runsys \t copy\t\ta.txt  \t b.txt \t ",
     {"runsys", "copy", "a.txt", "b.txt"}},
    {"tab ends the program name", "runsys\tdir", {"runsys", "dir"}},
    {"program name alone", "runsys", {"runsys"}},
    {"blanks only after the program name", "runsys \t  \t", {"runsys"}},
    {"leading blanks give an empty program name", "  runsys dir", {"", "runsys", "dir"}},
    // Argument 0: quotes delimit it, backslashes mean nothing.
    {"quoted program name with a blank",
     "\"C:\\My Tools\\runsys.exe\" dir",
     {"C:\\My Tools\\runsys.exe", "dir"}},
    {"bytes after the closing quote begin argument 1",
     "\"runsys\"abc def",
     {"runsys", "abc", "def"}},
    {"unclosed quoted program name", "\"runsys", {"runsys"}},
    {"backslash before the closing quote of the program name",
     "\"C:\\dir\\\" x",
     {"C:\\dir\\", "x"}},
    {"quote inside an unquoted program name", "pro\"g a\"b c", {"pro\"g", "ab c"}},
    {"backslash-quote in an unquoted program name", "a\\\"b c", {"a\\\"b", "c"}},
    // Later arguments: quoted parts.
    {"quoted part with a blank", "runsys \"a b\" c", {"runsys", "a b", "c"}},
    {"blanks inside quotes are kept as they are",
     "runsys echo \"a  b\" c",
     {"runsys", "echo", "a  b", "c"}},
    {"ampersand inside quotes stays in the argument",
     "runsys \"echo one & echo two\"",
     {"runsys", "echo one & echo two"}},
    {"caret and ampersand are ordinary bytes",
     "runsys echo one ^& echo two",
     {"runsys", "echo", "one", "^&", "echo", "two"}},
    {"quoted part inside a word", "runsys ab\"c d\"e", {"runsys", "abc de"}},
    {"tab inside quotes is kept", "runsys \"a\tb\"", {"runsys", "a\tb"}},
    {"empty quoted argument", "runsys a \"\" b", {"runsys", "a", "", "b"}},
    {"two quotes outside a quoted part vanish", "runsys a\"\"b", {"runsys", "ab"}},
    {"two quotes inside give one and close", "runsys \"a\"\"b\"", {"runsys", "a\"b"}},
    {"quoted part closed by the doubled quote", "runsys \"a\"\"b c\"", {"runsys", "a\"b", "c"}},
    {"three quotes give one", "runsys \"\"\"", {"runsys", "\""}},
    {"lone quote at the end", "runsys a \"", {"runsys", "a", ""}},
    {"unclosed quote keeps trailing blanks", "runsys \"x  ", {"runsys", "x  "}},
    // Backslash runs.
    {"backslash-quote outside quotes", "runsys \\\"a\\\"", {"runsys", "\"a\""}},
    {"backslash-quote inside quotes", "runsys \"a \\\"b\\\" c\"", {"runsys", "a \"b\" c"}},
    {"three backslashes and a quote", "runsys a\\\\\\\"b", {"runsys", "a\\\"b"}},
    {"two backslashes and a quote", "runsys a\\\\\"b c\"", {"runsys", "a\\b c"}},
    {"two leading backslashes and a quote", "runsys \\\\\"a b\"", {"runsys", "\\a b"}},
    {"four backslashes and a quote", "runsys a\\\\\\\\\"b c\"", {"runsys", "a\\\\b c"}},
    {"five backslashes and a quote", "runsys a\\\\\\\\\\\"b", {"runsys", "a\\\\\"b"}},
    {"backslashes without a quote are kept", "runsys C:\\a\\\\b", {"runsys", "C:\\a\\\\b"}},
    {"backslashes right after a closing quote", "runsys \"a\"\\\\\"b c\"", {"runsys", "a\\b c"}},
    {"backslashes at the end are kept", "runsys a\\\\ b\\", {"runsys", "a\\\\", "b\\"}},
    {"quote after a backslash never closes", "runsys \"C:\\dir\\\" x", {"runsys", "C:\\dir\" x"}},
    {"backslash right after a closing quote is kept",
     "runsys \"C:\\dir\"\\ x",
     {"runsys", "C:\\dir\\", "x"}},
    {"quoted part that begins and ends with a backslash-quote",
     "runsys \"\\\"a  b\\\"\"",
     {"runsys", "\"a  b\""}},
    {"two backslashes before the closing quote",
     "runsys \"C:\\dir\\\\\" x",
     {"runsys", "C:\\dir\\", "x"}},
    {"a quoted name handed on in quotes, as the guide shows",
     "runsys type \"\\\"C:\\My Files\\a.txt\\\"\"",
     {"runsys", "type", "\"C:\\My Files\\a.txt\""}},
    {"wildcards are ordinary", "runsys del a?.txt *", {"runsys", "del", "a?.txt", "*"}},
    // Code page 932: a lead byte takes the next byte along, whatever it is.
    {"second byte 0x5C before a quoted part",
     "runsys " + bytes({0x95, 0x5C, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {"runsys", bytes({0x95, 0x5C, 0x61, 0x20, 0x62})},
     932},
    {"second byte 0x5C then a backslash-quote pair",
     "runsys " + bytes({0x95, 0x5C, 0x5C, 0x22, 0x61}),
     {"runsys", bytes({0x95, 0x5C, 0x22, 0x61})},
     932},
    {"second byte is a quote",
     "runsys " + bytes({0xE0, 0x22, 0x20, 0x61}),
     {"runsys", bytes({0xE0, 0x22}), "a"},
     932},
    {"second byte is a quote inside quotes",
     "runsys \"" + bytes({0xFC, 0x22}) + "x\" y",
     {"runsys", bytes({0xFC, 0x22}) + "x", "y"},
     932},
    {"second byte is a blank",
     "runsys " + bytes({0x81, 0x20, 0x61, 0x20, 0x62}),
     {"runsys", bytes({0x81, 0x20, 0x61}), "b"},
     932},
    {"second byte is itself a lead byte, then a quoted part",
     "runsys " + bytes({0x82, 0x9F, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {"runsys", bytes({0x82, 0x9F, 0x61, 0x20, 0x62})},
     932},
    {"quoted program name holding 0x5C",
     bytes({0x22, 0x95, 0x5C, 0x22, 0x20, 0x78}),
     {bytes({0x95, 0x5C}), "x"},
     932},
    {"quoted program name holding a quote as second byte",
     bytes({0x22, 0x81, 0x22, 0x22, 0x20, 0x78}),
     {bytes({0x81, 0x22}), "x"},
     932},
    {"unquoted program name holding a blank as second byte",
     bytes({0x81, 0x20, 0x61, 0x20, 0x62}),
     {bytes({0x81, 0x20, 0x61}), "b"},
     932},
    {"bytes outside the lead ranges stand alone",
     "runsys " + bytes({0x80, 0x22, 0xA0, 0x22, 0xFD, 0x22}),
     {"runsys", bytes({0x80, 0xA0, 0xFD})},
     932},
    {"code page 1361 skips 0xD4",
     "runsys " + bytes({0xD3, 0x22, 0xD4, 0x22, 0x20, 0x61}),
     {"runsys", bytes({0xD3, 0x22, 0xD4, 0x20, 0x61})},
     1361},
    // The same bytes in code page 1252, which has no lead bytes.
    {"no lead bytes in code page 1252",
     "runsys " + bytes({0x95, 0x5C, 0x22, 0x61, 0x20, 0x62, 0x22}),
     {"runsys", bytes({0x95, 0x22, 0x61}), "b"}},
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.what; }

class RunsysSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(RunsysSplit, Arguments) {
  const SplitCase &c = GetParam();
  EXPECT_EQ(split(c.command_line, c.code_page), c.arguments);
  EXPECT_EQ(stand_in::world().allocation_sizes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsysSplit, testing::ValuesIn(split_cases),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                           std::string name;
                           for (char c : std::string(info.param.what))
                             name += std::isalnum((unsigned char)c) ? c : '_';
                           return name;
                         });

// An empty command line splits the program path instead, by the same rules; the path
// comes from a 260-byte buffer, so at most 259 bytes of it.
TEST(RunsysSplitProgramPath, EmptyCommandLine) {
  const std::string long_path = "C:\\" + std::string(300, 'p');
  struct {
    std::string path;
    Strings arguments;
  } cases[] = {
      {module_path, {module_path}},
      {"C:\\My Tools\\runsys.exe", {"C:\\My", "Tools\\runsys.exe"}},
      {"", {""}},
      {long_path.substr(0, 259), {long_path.substr(0, 259)}},
      {long_path.substr(0, 260), {long_path.substr(0, 259)}},
      {long_path, {long_path.substr(0, 259)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split("", 1252, c.path), c.arguments);
  }
}

// The path is not consulted when there is a command line.
TEST(RunsysSplitProgramPath, NotUsedWithACommandLine) {
  EXPECT_EQ(split("x"), Strings{"x"});
  for (const std::string &call : stand_in::world().calls)
    EXPECT_NE(call, "GetModuleFileNameA");
}

// What becomes of a lead byte right before the end is open; the scan must stop at the
// end (the exact-size buffer catches a read beyond it) and keep the bytes before it.
TEST(RunsysSplitLeadByteAtTheEnd, StopsAtTheEnd) {
  const std::string lead = bytes({0x95});
  struct {
    std::string command_line;
    Strings before; // each argument begins with these bytes
  } cases[] = {
      {lead, {""}},
      {"run" + lead, {"run"}},
      {"\"run" + lead, {"run"}},
      {"runsys " + lead, {"runsys", ""}},
      {"runsys a" + lead, {"runsys", "a"}},
      {"runsys \"a" + lead, {"runsys", "a"}},
      {"runsys a\\" + lead, {"runsys", "a\\"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command_line));
    Strings arguments = split(c.command_line, 932);
    ASSERT_EQ(arguments.size(), c.before.size());
    for (size_t i = 0; i < arguments.size(); i++)
      EXPECT_EQ(arguments[i].substr(0, c.before[i].size()), c.before[i]);
  }
}

// The lead-byte table, all 256 bytes for each code page. The built-in code pages do not
// ask the system; any other takes GetCPInfo's ranges when it has two-byte characters.
struct Range {
  int first, last;
};

struct LeadByteCase {
  const char *what;
  UINT code_page;
  std::vector<Range> lead_bytes;
  std::optional<bool> double_byte; // unset: left open
  bool cp_info_ok = true;
  CPINFO cp_info = {1, {'?', 0}, {0}};
};

TEST(RunsysLeadBytes, Table) {
  const CPINFO misleading = {2, {'?', 0}, {0x20, 0x30}};
  const LeadByteCase cases[] = {
      {"932", 932, {{0x81, 0x9F}, {0xE0, 0xFC}}, true},
      {"936", 936, {{0x81, 0xFE}}, true},
      {"949", 949, {{0x81, 0xFE}}, true},
      {"950", 950, {{0x81, 0xFE}}, true},
      {"1361", 1361, {{0x81, 0xD3}, {0xD8, 0xDE}, {0xE0, 0xF9}}, true},
      {"932 whatever GetCPInfo says", 932, {{0x81, 0x9F}, {0xE0, 0xFC}}, true, true, misleading},
      {"1252", 1252, {}, false},
      {"other code page with lead-byte ranges",
       20932,
       {{0x8E, 0x8E}, {0xA1, 0xFE}},
       true,
       true,
       {2, {'?', 0}, {0x8E, 0x8E, 0xA1, 0xFE, 0, 0}}},
      {"six ranges fill the field",
       20000,
       {{0x81, 0x82}, {0x84, 0x85}, {0x90, 0x90}, {0xA0, 0xA1}, {0xC0, 0xC0}, {0xF0, 0xFF}},
       true,
       true,
       {2, {'?', 0}, {0x81, 0x82, 0x84, 0x85, 0x90, 0x90, 0xA0, 0xA1, 0xC0, 0xC0, 0xF0, 0xFF}}},
      {"a pair of zeros ends the ranges",
       20001,
       {{0x81, 0x81}},
       true,
       true,
       {2, {'?', 0}, {0x81, 0x81, 0, 0, 0xA0, 0xA0}}},
      {"single-byte code page with ranges", 20002, {}, false, true, {1, {'?', 0}, {0x81, 0xFE}}},
      {"GetCPInfo fails", 20003, {}, false, false, {2, {'?', 0}, {0x81, 0xFE}}},
  };
  for (const LeadByteCase &c : cases) {
    SCOPED_TRACE(c.what);
    stand_in::reset();
    stand_in::world().code_page = c.code_page;
    if (!c.cp_info_ok)
      stand_in::fail_call(1, "GetCPInfo");
    stand_in::world().cp_info = c.cp_info;
    set_up_lead_bytes(936); // marks leave no trace in the next set-up
    set_up_lead_bytes(c.code_page);
    for (int byte = 0; byte < 256; byte++) {
      bool expected = false;
      for (const Range &range : c.lead_bytes)
        expected = expected || (byte >= range.first && byte <= range.last);
      EXPECT_EQ(is_lead_byte((unsigned char)byte), expected) << "byte " << byte;
    }
    if (c.double_byte)
      EXPECT_EQ(code_page_is_double_byte(), *c.double_byte);
  }
}

} // namespace
