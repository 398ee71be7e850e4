// Finding and starting a program file: the candidates tried, PATH elements, the error
// kinds, the child's command line, the inherited handle table, the CreateProcessA call
// and running out of memory on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

#include "environment.h"
#include "error_kind.h"
#include "handle_slots.h"
#include "launch.h"
#include "lead_bytes.h"
#include "path_element.h"
#include "stand_in.h"

namespace {

using Strings = std::vector<std::string>;

// These are the Windows attribute values for archive, read-only and directory files. Any value
// other than INVALID_FILE_ATTRIBUTES counts as existing.
const DWORD archive = 0x20, read_only = 0x01, directory = 0x10;
// A nonzero code, so a launch result of 7 can only have come from the child.
const DWORD child_exit = 7;
// The PATH most cases use. A search that goes past the current directory shows up as candidates in
// both of its elements.
const char default_path[] = "C:\\WINDOWS;C:\\WINDOWS\\COMMAND";

stand_in::World &world() { return stand_in::world(); }

// Builds a string from raw byte values, for names holding bytes of 0x80 and above.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// Start-up's share of the process-wide state: lead bytes, handle slots, the environment
// copy. Returns the number of heap blocks start-up keeps.
int start_up(const Strings &environment, UINT code_page = 1252) {
  // The fake environment and code page are set first, because the lead-byte table and the
  // environment copy below are built from them.
  stand_in::set_environment(environment);
  world().code_page = code_page;
  // The cases below rely on 932 making 0x95 and 0x81 start two-byte characters while 1252 does
  // not.
  set_up_lead_bytes(code_page);
  fill_handle_slots();
  copy_environment(world().environment.data());
  // Cleared so that a kind left by an earlier test cannot show up as this launch's kind.
  last_error_kind = ERROR_KIND_NONE;
  // Counted after start-up. Tests compare live_blocks after a launch with this number to catch any
  // block the launch leaves behind.
  return world().live_blocks;
}

using Path = std::optional<std::string>; // the PATH value; none: no PATH entry

// Without a value the environment has no PATH entry at all. The cases treat that apart from an
// empty PATH.
Strings environment_with_path(const Path &path) {
  if (!path)
    return {"COMSPEC=C:\\WINDOWS\\COMMAND.COM"};
  return {"COMSPEC=C:\\WINDOWS\\COMMAND.COM", "PATH=" + *path};
}

// A launcher's return value together with the error kind it left.
struct Launch {
  int result;
  ErrorKind kind;
};

using Launcher = int (*)(const char *program, char *const *arguments);

// Runs launcher (launch_path_search or launch_no_path_search) on program.
Launch launch(Launcher launcher, const std::string &program, Strings arguments = {"prog", "x"}) {
  // An argv-style array of pointers into the copied arguments, ending in nullptr. The arguments
  // are taken by value so that data() gives the writable chars that char *const * needs.
  std::vector<char *> vector;
  for (std::string &argument : arguments)
    vector.push_back(argument.data());
  vector.push_back(nullptr);
  int result = launcher(program.c_str(), vector.data());
  // last_error_kind is read straight after the call, before anything else can change it.
  return {result, last_error_kind};
}

// The application names handed to CreateProcessA, in call order. The list is empty when nothing
// was started.
Strings applications() {
  Strings started;
  for (const stand_in::ProcessCall &call : world().process_calls)
    started.push_back(call.application);
  return started;
}

// Turns a case description into a gtest parameter name, which may hold only letters, digits and
// underscores. For example, "PATH absent" becomes "PATH_absent". Descriptions must stay unique
// after this mapping.
std::string test_name(const char *what) {
  std::string name;
  for (char c : std::string(what))
    name += std::isalnum((unsigned char)c) ? c : '_';
  return name;
}

// ---------------------------------------------------------------------------------------
// Candidate order. With nothing on disk every candidate is asked about in turn; once one
// exists it is started and nothing after it is asked about.

struct OrderCase {
  const char *what;
  Launcher launcher;
  std::string program;
  Path path;
  // Every path the launcher asks about, in order, when none of them exists.
  Strings candidates;
  // The code page set at start-up. Cases that depend on two-byte characters use 932.
  UINT code_page = 1252;
};

// 3 + 246 = 249 bytes. A candidate adds '\' and the name, so "prog.exe" gives 258 bytes and
// "progra.exe" gives 260, one on each side of the limit the cases test.
const std::string dir_249 = "C:\\" + std::string(246, 'd');        // 250 with its '\'
// 3 + 253 + 1 = 257 bytes, already ending in '\', so no separator is added. "x." then gives a
// 259-byte candidate and "x.y" gives 260.
const std::string dir_257 = "C:\\" + std::string(253, 'd') + "\\"; // ends in '\'
// 3 + 255 = 258 bytes, the length at which read_path_element stops reading in RunsysPathElement.
const std::string element_258 = "C:\\" + std::string(255, 'd');    // one byte too long
// 259 bytes with its quotes but 257 without, to show that only the unquoted length is checked.
const std::string quoted_257 = "\"" + dir_257 + "\"";

// Shown by these cases: a name with no directory is tried as ".\name"; a name with no extension
// gets .com, .exe, .bat and .cmd in that order; and a dot counts as an extension only after the
// last '\' or '/'. A name with an extension, even one ending in a dot, is tried once. PATH
// elements come after the current directory, and a '/' in the name stops the PATH search.
const OrderCase order_cases[] = {
    {"full path",
     launch_no_path_search,
     "C:\\WINDOWS\\COMMAND.COM",
     default_path,
     {"C:\\WINDOWS\\COMMAND.COM"}},
    {"bare name with extension",
     launch_no_path_search,
     "command.com",
     default_path,
     {".\\command.com"}},
    {"bare name",
     launch_no_path_search,
     "prog",
     default_path,
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd"}},
    {"directory, no extension",
     launch_no_path_search,
     "D:\\TOOLS\\SHELL",
     default_path,
     {"D:\\TOOLS\\SHELL.com", "D:\\TOOLS\\SHELL.exe", "D:\\TOOLS\\SHELL.bat",
      "D:\\TOOLS\\SHELL.cmd"}},
    {"dot in a directory",
     launch_no_path_search,
     "C:\\my.dir\\prog",
     default_path,
     {"C:\\my.dir\\prog.com", "C:\\my.dir\\prog.exe", "C:\\my.dir\\prog.bat",
      "C:\\my.dir\\prog.cmd"}},
    {"dot before a slash",
     launch_no_path_search,
     "C:\\x.y/prog",
     default_path,
     {"C:\\x.y/prog.com", "C:\\x.y/prog.exe", "C:\\x.y/prog.bat", "C:\\x.y/prog.cmd"}},
    {"slash before a backslash",
     launch_no_path_search,
     "a/b.c\\prog",
     default_path,
     {"a/b.c\\prog.com", "a/b.c\\prog.exe", "a/b.c\\prog.bat", "a/b.c\\prog.cmd"}},
    {"relative directory",
     launch_no_path_search,
     "..\\bin\\prog.exe",
     default_path,
     {"..\\bin\\prog.exe"}},
    {"drive relative",
     launch_no_path_search,
     "C:prog",
     default_path,
     {"C:prog.com", "C:prog.exe", "C:prog.bat", "C:prog.cmd"}},
    {"drive relative with extension",
     launch_no_path_search,
     "C:prog.exe",
     default_path,
     {"C:prog.exe"}},
    {"name ending in a dot", launch_no_path_search, "prog.", default_path, {".\\prog."}},
    {"empty name",
     launch_no_path_search,
     "",
     default_path,
     {".\\.com", ".\\.exe", ".\\.bat", ".\\.cmd"}},
    // 0x95 0x5C is one character in code page 932 and two in 1252.
    {"trail byte 0x5C is no separator",
     launch_no_path_search,
     bytes({0x95, 0x5C}) + "p",
     default_path,
     {".\\" + bytes({0x95, 0x5C}) + "p.com", ".\\" + bytes({0x95, 0x5C}) + "p.exe",
      ".\\" + bytes({0x95, 0x5C}) + "p.bat", ".\\" + bytes({0x95, 0x5C}) + "p.cmd"},
     932},
    {"0x5C is a separator in code page 1252",
     launch_no_path_search,
     bytes({0x95, 0x5C}) + "p.x",
     default_path,
     {bytes({0x95, 0x5C}) + "p.x"}},
    {"trail byte 0x2E after a lead byte is no dot",
     launch_no_path_search,
     "C:\\d\\p" + bytes({0x81, 0x2E}),
     default_path,
     {"C:\\d\\p" + bytes({0x81, 0x2E}) + ".com", "C:\\d\\p" + bytes({0x81, 0x2E}) + ".exe",
      "C:\\d\\p" + bytes({0x81, 0x2E}) + ".bat", "C:\\d\\p" + bytes({0x81, 0x2E}) + ".cmd"},
     932},

    {"PATH after the current directory",
     launch_path_search,
     "command.com",
     default_path,
     {".\\command.com", "C:\\WINDOWS\\command.com", "C:\\WINDOWS\\COMMAND\\command.com"}},
    {"repeated separators",
     launch_path_search,
     "cmd.exe",
     ";;C:\\WINNT\\system32;;",
     {".\\cmd.exe", "C:\\WINNT\\system32\\cmd.exe"}},
    {"trailing separators kept, suffixes everywhere",
     launch_path_search,
     "prog",
     "C:\\BIN\\;D:/UTIL/",
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd", "C:\\BIN\\prog.com",
      "C:\\BIN\\prog.exe", "C:\\BIN\\prog.bat", "C:\\BIN\\prog.cmd", "D:/UTIL/prog.com",
      "D:/UTIL/prog.exe", "D:/UTIL/prog.bat", "D:/UTIL/prog.cmd"}},
    {"backslash in the name allows the search",
     launch_path_search,
     "sub\\prog.exe",
     default_path,
     {"sub\\prog.exe", "C:\\WINDOWS\\sub\\prog.exe", "C:\\WINDOWS\\COMMAND\\sub\\prog.exe"}},
    {"colon in the name allows the search",
     launch_path_search,
     "C:prog.exe",
     "C:\\BIN",
     {"C:prog.exe", "C:\\BIN\\C:prog.exe"}},
    {"slash in the name prevents the search",
     launch_path_search,
     "sub/prog.exe",
     default_path,
     {"sub/prog.exe"}},
    {"slash after a directory prevents the search",
     launch_path_search,
     "C:\\a/prog",
     default_path,
     {"C:\\a/prog.com", "C:\\a/prog.exe", "C:\\a/prog.bat", "C:\\a/prog.cmd"}},
    {"quoted element",
     launch_path_search,
     "prog.exe",
     "\"C:\\My Tools\";C:\\BIN",
     {".\\prog.exe", "C:\\My Tools\\prog.exe", "C:\\BIN\\prog.exe"}},
    {"quoted runs inside an element keep their ';'",
     launch_path_search,
     "prog.exe",
     "C:\\\"a;b\"\\c\"d\";E:\\F",
     {".\\prog.exe", "C:\\a;b\\cd\\prog.exe", "E:\\F\\prog.exe"}},
    {"unclosed quote runs to the end",
     launch_path_search,
     "prog.exe",
     "C:\\A;\"C:\\B;C:\\C",
     {".\\prog.exe", "C:\\A\\prog.exe", "C:\\B;C:\\C\\prog.exe"}},
    {"empty quoted element ends the search",
     launch_path_search,
     "prog.exe",
     "C:\\A;\"\";C:\\B",
     {".\\prog.exe", "C:\\A\\prog.exe"}},
    {"drive alone", launch_path_search, "prog.exe", "C:", {".\\prog.exe", "C:\\prog.exe"}},
    {"PATH absent", launch_path_search, "prog.exe", std::nullopt, {".\\prog.exe"}},
    {"PATH empty", launch_path_search, "prog.exe", "", {".\\prog.exe"}},
    {"PATH only separators", launch_path_search, "prog.exe", ";;;", {".\\prog.exe"}},
    {"element of 258 bytes ends the search",
     launch_path_search,
     "prog.exe",
     element_258 + ";C:\\BIN",
     {".\\prog.exe"}},
    {"quotes do not count toward the length",
     launch_path_search,
     "x.",
     quoted_257 + ";C:\\BIN",
     {".\\x.", dir_257 + "x.", "C:\\BIN\\x."}},
    {"258-byte candidate is tried",
     launch_path_search,
     "prog.exe",
     dir_249 + ";C:\\BIN",
     {".\\prog.exe", dir_249 + "\\prog.exe", "C:\\BIN\\prog.exe"}},
    {"260-byte candidate ends the search",
     launch_path_search,
     "progra.exe",
     dir_249 + ";C:\\BIN",
     {".\\progra.exe"}},
    {"259-byte candidate from a 257-byte element",
     launch_path_search,
     "x.",
     dir_257 + ";C:\\BIN",
     {".\\x.", dir_257 + "x.", "C:\\BIN\\x."}},
    {"260 bytes from a 257-byte element end the search",
     launch_path_search,
     "x.y",
     dir_257 + ";C:\\BIN",
     {".\\x.y"}},
    {"trail byte 0x5C at the end of an element",
     launch_path_search,
     "prog.exe",
     "C:\\" + bytes({0x95, 0x5C}),
     {".\\prog.exe", "C:\\" + bytes({0x95, 0x5C}) + "\\prog.exe"},
     932},
    {"separator after a two-byte character",
     launch_path_search,
     "prog.exe",
     "C:\\" + bytes({0x95, 0x5C}) + "\\",
     {".\\prog.exe", "C:\\" + bytes({0x95, 0x5C}) + "\\prog.exe"},
     932},
    // Bytes of 0x80 and above: a second byte that is a lead byte itself hides no
    // separator, and a PATH element may begin with such a byte.
    {"second byte that is itself a lead byte, then a separator",
     launch_no_path_search,
     "C:\\d." + bytes({0x82, 0x9F}) + "\\sh",
     default_path,
     {"C:\\d." + bytes({0x82, 0x9F}) + "\\sh.com", "C:\\d." + bytes({0x82, 0x9F}) + "\\sh.exe",
      "C:\\d." + bytes({0x82, 0x9F}) + "\\sh.bat", "C:\\d." + bytes({0x82, 0x9F}) + "\\sh.cmd"},
     932},
    {"element beginning with a high byte",
     launch_path_search,
     "prog.exe",
     bytes({0xE9}) + "bin;C:\\BIN",
     {".\\prog.exe", bytes({0xE9}) + "bin\\prog.exe", "C:\\BIN\\prog.exe"}},
    {"dot in a PATH directory does not count",
     launch_path_search,
     "prog",
     "C:\\v1.",
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd", "C:\\v1.\\prog.com",
      "C:\\v1.\\prog.exe", "C:\\v1.\\prog.bat", "C:\\v1.\\prog.cmd"}},
    {"final 0x5C in code page 1252",
     launch_path_search,
     "prog.exe",
     "C:\\" + bytes({0x95, 0x5C}),
     {".\\prog.exe", "C:\\" + bytes({0x95, 0x5C}) + "prog.exe"}},
};

// Lets gtest print a case by its description instead of its bytes.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.what; }

class RunsysSearchOrder : public testing::TestWithParam<OrderCase> {
protected:
  // Each case starts from a fresh fake world, so files, processes and records of one case cannot
  // reach the next.
  void SetUp() override { stand_in::reset(); }
};

TEST_P(RunsysSearchOrder, Candidates) {
  const OrderCase &c = GetParam();
  int kept = start_up(environment_with_path(c.path), c.code_page);

  // With nothing on disk, every candidate must be asked about and the search must give up with
  // FILE_NOT_FOUND. Nothing is started and no block is left.
  Launch none = launch(c.launcher, c.program);
  EXPECT_EQ(world().attribute_queries, c.candidates);
  EXPECT_EQ(none.result, -1);
  EXPECT_EQ(none.kind, ERROR_KIND_FILE_NOT_FOUND);
  EXPECT_TRUE(world().process_calls.empty());
  EXPECT_EQ(world().live_blocks, kept);

  // The first and the last candidate existing: that one starts, nothing later is asked.
  for (size_t found : {size_t(0), c.candidates.size() - 1}) {
    SCOPED_TRACE("existing: " + c.candidates[found]);
    // The world is reset and start-up redone for each position, so the records hold only this
    // launch.
    stand_in::reset();
    kept = start_up(environment_with_path(c.path), c.code_page);
    world().files[c.candidates[found]] = archive;
    // processes is keyed by path. The entry gives the started candidate child_exit as its exit
    // code.
    world().processes[c.candidates[found]].exit_code = child_exit;

    Launch ran = launch(c.launcher, c.program);
    // The queries stop at the found candidate: with found = 2 they are candidates 0, 1 and 2.
    EXPECT_EQ(world().attribute_queries,
              Strings(c.candidates.begin(), c.candidates.begin() + found + 1));
    EXPECT_EQ(applications(), Strings{c.candidates[found]});
    EXPECT_EQ(ran.result, (int)child_exit);
    EXPECT_EQ(ran.kind, ERROR_KIND_NONE);
    EXPECT_EQ(world().live_blocks, kept);
  }
}

// The generator names each instance after its description through test_name.
INSTANTIATE_TEST_SUITE_P(Cases, RunsysSearchOrder, testing::ValuesIn(order_cases),
                         [](const testing::TestParamInfo<OrderCase> &info) {
                           return test_name(info.param.what);
                         });

// PATH is found whatever its letter case; a longer name that begins with it is not PATH.
TEST(RunsysSearchPathVariable, NameIgnoresCase) {
  stand_in::reset();
  // "Path=" comes before "PATH=", and the expected queries use C:\BIN. So the first entry whose
  // name matches in any letter case is used. PATHEXT shares the prefix but is passed over.
  start_up({"PATHEXT=.COM;.EXE", "Path=C:\\BIN", "PATH=C:\\OTHER"});
  launch(launch_path_search, "prog.exe");
  EXPECT_EQ(world().attribute_queries, (Strings{".\\prog.exe", "C:\\BIN\\prog.exe"}));
}

// A PATH element that ends in a lone lead byte: the '\' appended after it reads as that
// byte's second byte, so the candidate seems to have no directory at all. It is still a
// PATH candidate: nothing goes in front of it, and its name part is the program's, so
// that a dot in the element does not stop the suffixes.
TEST(RunsysSearchPathVariable, ElementEndingInALeadByte) {
  // "my.dir" followed by the single byte 0x95, which begins a two-byte character in 932.
  const std::string element = "my.dir" + bytes({0x95});
  stand_in::reset();
  start_up({"PATH=" + element}, 932);
  launch(launch_path_search, "prog");
  EXPECT_EQ(
      world().attribute_queries,
      (Strings{".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd", element + "\\prog.com",
               element + "\\prog.exe", element + "\\prog.bat", element + "\\prog.cmd"}));
}

// ---------------------------------------------------------------------------------------
// What the system answers decides how far the search goes and what the result is.

struct Answer {
  std::string path;
  DWORD attributes = INVALID_FILE_ATTRIBUTES; // exists with these; else test_error
  DWORD test_error = 0;                       // the existence test fails with this code
  DWORD create_error = 0;                     // CreateProcessA fails with this code
  // The started process's exit code. It is child_exit unless exits_with gives another.
  DWORD exit_code = child_exit;
};

Answer exists(const std::string &path, DWORD attributes = archive) { return {path, attributes}; }
// The attributes stay INVALID_FILE_ATTRIBUTES, so the existence test fails with error.
Answer test_fails(const std::string &path, DWORD error) {
  return {path, INVALID_FILE_ATTRIBUTES, error};
}
// The path passes the existence test but CreateProcessA fails with error. Passing directory as the
// attributes models a directory found where a program was expected.
Answer cannot_start(const std::string &path, DWORD error, DWORD attributes = archive) {
  return {path, attributes, 0, error};
}
// The path exists and starts, and the child ends with code.
Answer exits_with(const std::string &path, DWORD code) { return {path, archive, 0, 0, code}; }

struct OutcomeCase {
  const char *what;
  Launcher launcher;
  std::string program;
  Path path;
  // The files and processes to set up. Paths not listed neither exist nor start.
  std::vector<Answer> answers;
  Strings candidates;
  // The paths handed to CreateProcessA, in order, whether or not the start worked.
  Strings started;
  int result;
  ErrorKind kind;
};

// A FILE_NOT_FOUND kind (codes 2, 3, 15 and 53) moves the search on to the next PATH element. An
// ACCESS_DENIED kind (5 or 32) ends the search, except on a network path that begins with two
// slashes of either kind, where any failure goes on. A failed start also ends its candidate's
// suffixes. A child that ran ends the search, even when it returns -1.
const OutcomeCase outcome_cases[] = {
    {"network path goes on after access denied",
     launch_path_search,
     "prog.exe",
     "\\\\server\\share\\bin;C:\\BIN",
     {test_fails("\\\\server\\share\\bin\\prog.exe", 5), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "\\\\server\\share\\bin\\prog.exe", "C:\\BIN\\prog.exe"},
     {"C:\\BIN\\prog.exe"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"network path with slashes goes on after a failed start",
     launch_path_search,
     "prog.exe",
     "//server/share;C:\\BIN",
     {cannot_start("//server/share\\prog.exe", 193), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "//server/share\\prog.exe", "C:\\BIN\\prog.exe"},
     {"//server/share\\prog.exe", "C:\\BIN\\prog.exe"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"network path that ran a child returning -1 ends the search",
     launch_path_search,
     "prog.exe",
     "\\\\server\\share;C:\\BIN",
     {exits_with("\\\\server\\share\\prog.exe", 0xFFFFFFFF), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "\\\\server\\share\\prog.exe"},
     {"\\\\server\\share\\prog.exe"},
     -1,
     ERROR_KIND_NONE},
    {"access denied on a local path ends the search",
     launch_path_search,
     "prog.exe",
     "D:\\BIN;C:\\BIN",
     {test_fails("D:\\BIN\\prog.exe", 5), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "D:\\BIN\\prog.exe"},
     {},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"one leading backslash is no network path",
     launch_path_search,
     "prog.exe",
     "\\BIN;C:\\BIN",
     {test_fails("\\BIN\\prog.exe", 32), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "\\BIN\\prog.exe"},
     {},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    // Relative elements are no network paths: after a refused cmd.exe there the search
    // ends, as in any local directory. Two leading slashes of either kind go on.
    {"relative element ..\\x is no network path",
     launch_path_search,
     "cmd.exe",
     "..\\x;C:\\BIN",
     {cannot_start("..\\x\\cmd.exe", 5), exists("C:\\BIN\\cmd.exe")},
     {".\\cmd.exe", "..\\x\\cmd.exe"},
     {"..\\x\\cmd.exe"},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"relative element .\\bin is no network path",
     launch_path_search,
     "cmd.exe",
     ".\\bin;C:\\BIN",
     {test_fails(".\\bin\\cmd.exe", 5), exists("C:\\BIN\\cmd.exe")},
     {".\\cmd.exe", ".\\bin\\cmd.exe"},
     {},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"relative element tools is no network path",
     launch_path_search,
     "cmd.exe",
     "tools;C:\\BIN",
     {cannot_start("tools\\cmd.exe", 32), exists("C:\\BIN\\cmd.exe")},
     {".\\cmd.exe", "tools\\cmd.exe"},
     {"tools\\cmd.exe"},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"a slash and a backslash make a network path",
     launch_path_search,
     "cmd.exe",
     "/\\server\\share;C:\\BIN",
     {test_fails("/\\server\\share\\cmd.exe", 5), exists("C:\\BIN\\cmd.exe")},
     {".\\cmd.exe", "/\\server\\share\\cmd.exe", "C:\\BIN\\cmd.exe"},
     {"C:\\BIN\\cmd.exe"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"other codes that mean not found go on",
     launch_path_search,
     "prog.exe",
     "Q:\\BIN;\\\\x\\y;C:\\BIN",
     {test_fails("Q:\\BIN\\prog.exe", 15), test_fails("\\\\x\\y\\prog.exe", 53),
      exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "Q:\\BIN\\prog.exe", "\\\\x\\y\\prog.exe", "C:\\BIN\\prog.exe"},
     {"C:\\BIN\\prog.exe"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"first attempt denied: no PATH search",
     launch_path_search,
     "prog.exe",
     "C:\\BIN",
     {test_fails(".\\prog.exe", 5), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe"},
     {},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"last element's error kind is returned",
     launch_path_search,
     "prog.exe",
     "C:\\A;C:\\B",
     {test_fails("C:\\B\\prog.exe", 3)},
     {".\\prog.exe", "C:\\A\\prog.exe", "C:\\B\\prog.exe"},
     {},
     -1,
     ERROR_KIND_FILE_NOT_FOUND},
    {"directory in the current directory cannot start",
     launch_path_search,
     "prog.exe",
     "C:\\BIN",
     {cannot_start(".\\prog.exe", 5, directory), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe"},
     {".\\prog.exe"},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"directory reported as not found goes on along PATH",
     launch_path_search,
     "prog.exe",
     "C:\\BIN",
     {cannot_start(".\\prog.exe", 2, directory), exists("C:\\BIN\\prog.exe")},
     {".\\prog.exe", "C:\\BIN\\prog.exe"},
     {".\\prog.exe", "C:\\BIN\\prog.exe"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"directory stops the suffixes",
     launch_no_path_search,
     "prog",
     std::nullopt,
     {cannot_start(".\\prog.com", 5, directory), exists(".\\prog.exe")},
     {".\\prog.com"},
     {".\\prog.com"},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"failing start stops the suffixes whatever the code",
     launch_no_path_search,
     "prog",
     std::nullopt,
     {cannot_start(".\\prog.com", 2), exists(".\\prog.exe")},
     {".\\prog.com"},
     {".\\prog.com"},
     -1,
     ERROR_KIND_FILE_NOT_FOUND},
    {"read-only file starts",
     launch_no_path_search,
     "prog",
     std::nullopt,
     {exists(".\\prog.bat", read_only)},
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat"},
     {".\\prog.bat"},
     (int)child_exit,
     ERROR_KIND_NONE},
    {"kind of the .cmd test is the result",
     launch_no_path_search,
     "prog",
     std::nullopt,
     {test_fails(".\\prog.com", 2), test_fails(".\\prog.cmd", 5)},
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd"},
     {},
     -1,
     ERROR_KIND_ACCESS_DENIED},
    {"earlier suffix's kind does not stick",
     launch_no_path_search,
     "prog",
     std::nullopt,
     {test_fails(".\\prog.com", 5)},
     {".\\prog.com", ".\\prog.exe", ".\\prog.bat", ".\\prog.cmd"},
     {},
     -1,
     ERROR_KIND_FILE_NOT_FOUND},
    {"failing start with other code",
     launch_no_path_search,
     "C:\\S\\sh.exe",
     std::nullopt,
     {cannot_start("C:\\S\\sh.exe", 193)},
     {"C:\\S\\sh.exe"},
     {"C:\\S\\sh.exe"},
     -1,
     ERROR_KIND_OTHER},
    {"child exit codes pass unchanged",
     launch_no_path_search,
     "C:\\S\\sh.exe",
     std::nullopt,
     {exits_with("C:\\S\\sh.exe", 0x80000000)},
     {"C:\\S\\sh.exe"},
     {"C:\\S\\sh.exe"},
     (int)0x80000000,
     ERROR_KIND_NONE},
};

// Lets gtest print a case by its description.
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.what; }

class RunsysSearchOutcome : public testing::TestWithParam<OutcomeCase> {
protected:
  void SetUp() override { stand_in::reset(); }
};

TEST_P(RunsysSearchOutcome, Result) {
  const OutcomeCase &c = GetParam();
  int kept = start_up(environment_with_path(c.path));
  // Each answer sets up either attributes or an existence error. It also sets a process entry, so
  // a start of that path fails with create_error or ends with exit_code.
  for (const Answer &answer : c.answers) {
    if (answer.attributes != INVALID_FILE_ATTRIBUTES)
      world().files[answer.path] = answer.attributes;
    else
      world().file_errors[answer.path] = answer.test_error;
    world().processes[answer.path] = {answer.create_error, answer.exit_code};
  }

  Launch launched = launch(c.launcher, c.program);
  EXPECT_EQ(world().attribute_queries, c.candidates);
  EXPECT_EQ(applications(), c.started);
  EXPECT_EQ(launched.result, c.result);
  EXPECT_EQ(launched.kind, c.kind);
  // No outcome, success or failure, may leave a heap block behind.
  EXPECT_EQ(world().live_blocks, kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsysSearchOutcome, testing::ValuesIn(outcome_cases),
                         [](const testing::TestParamInfo<OutcomeCase> &info) {
                           return test_name(info.param.what);
                         });

// ---------------------------------------------------------------------------------------

TEST(RunsysPathElement, ReadsElementsInTurn) {
  struct Case {
    const char *what;
    std::string path;
    // An empty quoted element is still returned by the reader. The stop at one seen in order_cases
    // is therefore the launcher's.
    Strings elements; // until the reader gives none
  } cases[] = {
      {"plain", "A;B", {"A", "B"}},
      {"separators everywhere", ";;A;;;B;;", {"A", "B"}},
      {"empty", "", {}},
      {"separators only", ";;", {}},
      {"quoted separator", "\"A;B\";C", {"A;B", "C"}},
      {"quotes anywhere", "A\"B\"C\"D;\"E", {"ABCD;E"}},
      {"two quotes", "\"\";A", {"", "A"}},
      {"unclosed quote", "A;\"B;C", {"A", "B;C"}},
      {"257 bytes", std::string(257, 'x') + ";B", {std::string(257, 'x'), "B"}},
      {"258 bytes end the reading", std::string(258, 'x') + ";B", {}},
      {"quotes do not count", "\"" + std::string(256, 'x') + "\"", {std::string(256, 'x')}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Strings elements;
    // The buffer is prefilled with 0x7F, so an element the reader did not end with a zero would
    // show stray bytes instead of passing by chance.
    std::vector<char> element(PATH_ELEMENT_CAPACITY, '\x7F');
    const char *rest = c.path.c_str();
    // The reader returns where reading goes on, or nullptr when no element remains. The ASSERTs
    // keep that pointer inside the input.
    while ((rest = read_path_element(rest, element.data(), element.size())) != nullptr) {
      ASSERT_GE(rest, c.path.c_str());
      ASSERT_LE(rest, c.path.c_str() + c.path.size());
      elements.push_back(element.data());
      // Ten elements is more than any case expects, so a reader that never returns nullptr fails
      // instead of looping.
      if (elements.size() > 10)
        break;
    }
    EXPECT_EQ(elements, c.elements);
  }
}

// ---------------------------------------------------------------------------------------

TEST(RunsysErrorKind, FromWindowsCodes) {
  std::map<unsigned long, ErrorKind> expected;
  for (unsigned long code : {2, 3, 15, 18, 53, 67, 161, 206})
    expected[code] = ERROR_KIND_FILE_NOT_FOUND;
  for (unsigned long code : {5, 16, 65, 82, 83, 108, 132, 158, 167})
    expected[code] = ERROR_KIND_ACCESS_DENIED;
  // 19 through 36 inclusive: eighteen more codes, all ACCESS_DENIED.
  for (unsigned long code = 19; code <= 36; code++)
    expected[code] = ERROR_KIND_ACCESS_DENIED;
  expected[8] = ERROR_KIND_NOT_ENOUGH_MEMORY;
  // Every code up to well past the listed ones, and a few large ones.
  for (unsigned long code = 0; code <= 1000; code++) {
    SCOPED_TRACE(code);
    ErrorKind kind = error_kind_from_code(code);
    auto listed = expected.find(code);
    if (listed != expected.end()) {
      EXPECT_EQ(kind, listed->second);
    } else {
      EXPECT_NE(kind, ERROR_KIND_FILE_NOT_FOUND);
      EXPECT_NE(kind, ERROR_KIND_ACCESS_DENIED);
      EXPECT_NE(kind, ERROR_KIND_NONE);
    }
  }
  // Large codes, up to 0xFFFFFFFF, must give exactly OTHER.
  for (unsigned long code : {193ul, 0x10002ul, 0xFFFFFFFFul})
    EXPECT_EQ(error_kind_from_code(code), ERROR_KIND_OTHER) << code;
}

TEST(RunsysExistenceTest, AnyAttributesCountAndFailuresSetTheKind) {
  stand_in::reset();
  world().files["C:\\D"] = directory;
  world().files["C:\\R"] = read_only;
  world().file_errors["C:\\N"] = 53;
  // 32 lies within 19..36, so it is expected to count as ACCESS_DENIED.
  world().file_errors["C:\\S"] = 32;
  world().file_errors["C:\\M"] = 8;

  // Preset to OTHER, so a success that wrote the kind would be seen.
  last_error_kind = ERROR_KIND_OTHER;
  EXPECT_TRUE(path_exists("C:\\D"));
  EXPECT_TRUE(path_exists("C:\\R"));
  EXPECT_EQ(last_error_kind, ERROR_KIND_OTHER) << "success leaves the kind alone";
  EXPECT_FALSE(path_exists("C:\\N"));
  EXPECT_EQ(last_error_kind, ERROR_KIND_FILE_NOT_FOUND);
  EXPECT_FALSE(path_exists("C:\\S"));
  EXPECT_EQ(last_error_kind, ERROR_KIND_ACCESS_DENIED);
  EXPECT_FALSE(path_exists("C:\\M"));
  EXPECT_EQ(last_error_kind, ERROR_KIND_NOT_ENOUGH_MEMORY);
}

// ---------------------------------------------------------------------------------------

TEST(RunsysCommandLine, JoinsWithSingleSpacesUnquoted) {
  // Arguments are joined with single spaces and no quoting or escaping. An empty first argument
  // gives an empty line whatever follows: {"", "b"} gives "". Later empty arguments can still add
  // spaces: {"a", "", ""} gives "a  ".
  struct Case {
    Strings arguments;
    std::string command_line;
  } cases[] = {
      {{"C:\\WINDOWS\\COMMAND.COM", "/c", "command.com /c dir /w"},
       "C:\\WINDOWS\\COMMAND.COM /c command.com /c dir /w"},
      {{"a", "x y", "z"}, "a x y z"},
      {{"a"}, "a"},
      {{"a", ""}, "a"},
      {{"a", "", "b"}, "a  b"},
      {{"a", "b", ""}, "a b "},
      {{"a", "", ""}, "a  "},
      {{}, ""},
      {{"", "b"}, ""},
      {{""}, ""},
      {{"\"q\"", "\\\""}, "\"q\" \\\""},
      {{"a", "\xE9"}, "a \xE9"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.command_line);
    stand_in::reset();
    std::vector<char *> vector;
    for (std::string &argument : c.arguments)
      vector.push_back(argument.data());
    vector.push_back(nullptr);
    // The joined string is freed with HeapFree below, so it must come from the process heap.
    char *joined = join_command_line(vector.data());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(joined), c.command_line);
    HeapFree(GetProcessHeap(), 0, joined);
  }
}

// ---------------------------------------------------------------------------------------
// The CreateProcessA call, the inherited handle table and the child's handles.

class RunsysCreate : public testing::Test {
protected:
  void SetUp() override { stand_in::reset(); }

  // An inherited handle table of these flags and handles, in this build's handle width.
  static std::vector<unsigned char> table(const std::vector<unsigned char> &flags,
                                          const std::vector<HANDLE> &handles) {
    std::vector<unsigned char> out;
    out.reserve(4 + flags.size() + handles.size() * sizeof(HANDLE));
    // A 4-byte little-endian count, one flag byte per slot, then each slot's handle as
    // little-endian bytes of pointer width. Three slots on a 64-bit build make 4 + 3 + 3 * 8 = 31
    // bytes.
    uint32_t n = (uint32_t)flags.size();
    for (int i = 0; i < 4; i++)
      out.push_back((unsigned char)(n >> (8 * i)));
    out.insert(out.end(), flags.begin(), flags.end());
    for (HANDLE handle : handles)
      for (size_t i = 0; i < sizeof(HANDLE); i++)
        out.push_back((unsigned char)((uintptr_t)handle >> (8 * i)));
    return out;
  }

  // Starts "C:\S\sh.exe" and returns what CreateProcessA was given.
  stand_in::ProcessCall start_shell(DWORD create_error = 0) {
    // kept is stored in the fixture so that each test can compare its own block counts with it.
    kept = start_up({"COMSPEC=C:\\S\\sh.exe"});
    world().files["C:\\S\\sh.exe"] = archive;
    world().processes["C:\\S\\sh.exe"] = {create_error, child_exit};
    // The arguments "sh", "/c" and "x" become the command line "sh /c x".
    launch(launch_no_path_search, "C:\\S\\sh.exe", {"sh", "/c", "x"});
    EXPECT_EQ(world().process_calls.size(), 1u);
    EXPECT_EQ(world().live_blocks, kept) << "the launch left heap blocks behind";
    return world().process_calls.at(0);
  }

  int kept = 0;
  const HANDLE in = (HANDLE)0x10, out = (HANDLE)0x14, err = (HANDLE)0x18;
  // in, out and err must match the standard handles the fake world starts with, since the expected
  // tables are built from them.
  const HANDLE none = INVALID_HANDLE_VALUE;
};

TEST_F(RunsysCreate, Arguments) {
  stand_in::ProcessCall call = start_shell();
  EXPECT_EQ(call.application, "C:\\S\\sh.exe");
  EXPECT_EQ(call.command_line, "sh /c x");
  EXPECT_FALSE(call.has_attributes);
  EXPECT_TRUE(call.same_attributes) << "thread attributes given";
  EXPECT_TRUE(call.inherit_handles);
  EXPECT_EQ(call.creation_flags, 0u);
  EXPECT_TRUE(call.environment_null);
  EXPECT_TRUE(call.directory_null);
  EXPECT_EQ(call.startup_cb, sizeof(STARTUPINFOA));
  EXPECT_EQ(call.startup_flags, 0u);
  EXPECT_EQ(call.show_window, 0u);
  EXPECT_TRUE(call.startup_otherwise_zero);
  // The element lengths, one byte per element, and 2.
  EXPECT_EQ(call.command_line_block, 2u + 2 + 1 + 3 + 2);
  // Counted at the moment of the CreateProcessA call, while both blocks are still held.
  // live_blocks matching kept after the launch shows both were released.
  EXPECT_EQ(call.live_blocks, kept + 2) << "command line and handle table";

  // Waited for without limit, then both handles closed.
  EXPECT_EQ(world().waited, std::vector<HANDLE>{call.process});
  EXPECT_EQ(world().exit_code_asked, std::vector<HANDLE>{call.process});
  std::vector<HANDLE> closed = world().closed;
  // Sorted, so the check does not depend on which of the two handles is closed first.
  std::sort(closed.begin(), closed.end());
  std::vector<HANDLE> children = {call.process, call.thread};
  std::sort(children.begin(), children.end());
  EXPECT_EQ(closed, children);
}

// The application gets ".\" in front, but the command line keeps the name as given.
TEST_F(RunsysCreate, BareNameStartsWithItsDirectory) {
  start_up({});
  world().files[".\\prog.exe"] = archive;
  launch(launch_no_path_search, "prog.exe", {"prog.exe", "a"});
  ASSERT_EQ(world().process_calls.size(), 1u);
  EXPECT_EQ(world().process_calls[0].application, ".\\prog.exe");
  EXPECT_EQ(world().process_calls[0].command_line, "prog.exe a");
}

// Both blocks existed when CreateProcessA was called, even though it failed. With no child there
// is nothing to wait for or close.
TEST_F(RunsysCreate, FailedStartClosesAndWaitsForNothing) {
  stand_in::ProcessCall call = start_shell(5);
  EXPECT_EQ(last_error_kind, ERROR_KIND_ACCESS_DENIED);
  EXPECT_TRUE(world().waited.empty());
  EXPECT_TRUE(world().closed.empty());
  EXPECT_EQ(call.live_blocks, kept + 2);
}

// A failing wait or exit-code query gives -1 and starts nothing more, wherever the child
// was found: the search goes on after a network candidate's failure of any kind, but a
// child that exists is never followed by a second one. Its handles are closed all the same.
TEST_F(RunsysCreate, FailedWaitOrExitCode) {
  struct Case {
    const char *what;
    std::string path;
    std::string found;
  } cases[] = {
      {"in the current directory", "C:\\WINNT\\system32", ".\\prog.exe"},
      {"in a network folder", "\\\\srv\\sh\\w;C:\\WINNT\\system32", "\\\\srv\\sh\\w\\prog.exe"},
  };
  for (const Case &c : cases) {
    for (bool wait_fails : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (wait_fails ? ", wait fails" : ", exit code fails"));
      stand_in::reset();
      kept = start_up({"PATH=" + c.path});
      // The wait or the exit-code query is set to fail. C:\WINNT\system32\prog.exe also exists, so
      // a second start would show up in applications().
      stand_in::fail_call(1, wait_fails ? "WaitForSingleObject" : "GetExitCodeProcess");
      world().files[c.found] = archive;
      world().files["C:\\WINNT\\system32\\prog.exe"] = archive;
      Launch launched = launch(launch_path_search, "prog.exe");
      EXPECT_EQ(launched.result, -1);
      EXPECT_EQ(applications(), Strings{c.found});
      EXPECT_NE(launched.kind, ERROR_KIND_FILE_NOT_FOUND) << "the shell would try its fallback";
      EXPECT_NE(launched.kind, ERROR_KIND_ACCESS_DENIED) << "the shell would try its fallback";
      // Both of the child's handles are closed even though its end could not be learnt.
      EXPECT_EQ(world().closed.size(), 2u);
      EXPECT_EQ(world().live_blocks, kept);
    }
  }
}

// Released right after CreateProcessA, before the wait.
TEST_F(RunsysCreate, TableReleasedBeforeTheWait) {
  start_shell();
  const Strings &calls = world().calls;
  auto created = std::find(calls.begin(), calls.end(), "CreateProcessA");
  // The searches start at CreateProcessA, so a HeapFree before it does not count. If no HeapFree
  // follows, freed is calls.end() and the check fails.
  auto freed = std::find(created, calls.end(), "HeapFree");
  auto waited = std::find(created, calls.end(), "WaitForSingleObject");
  EXPECT_LT(freed, waited);
}

TEST_F(RunsysCreate, StandardHandlesByKind) {
  struct Case {
    const char *what;
    DWORD output_type;
    unsigned char output_flags;
  } cases[] = {
      {"disk file", FILE_TYPE_DISK, 0x81},
      {"pipe", FILE_TYPE_PIPE, 0x89},
      {"console", FILE_TYPE_CHAR, 0xC1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The table handed to CreateProcessA must be the same whether the start succeeds or fails with
    // code 2.
    for (DWORD create_error : {0u, 2u}) {
      stand_in::reset();
      // Only the output handle's type varies. Input and error keep the world's default type, which
      // gives flag 0xC1 as in the console case.
      world().file_types[out] = c.output_type;
      stand_in::ProcessCall call = start_shell(create_error);
      ASSERT_EQ(call.reserved2.size(), 4 + 3 * (1 + sizeof(HANDLE)));
      // The count and the three flags are checked first, so a wrong flag fails with a short
      // message before the full comparison.
      EXPECT_EQ(std::vector<unsigned char>(call.reserved2.begin(), call.reserved2.begin() + 7),
                (std::vector<unsigned char>{3, 0, 0, 0, 0xC1, c.output_flags, 0xC1}));
      EXPECT_EQ(call.reserved2, table({0xC1, c.output_flags, 0xC1}, {in, out, err}));
    }
  }
}

// A standard handle of no known type stays without a handle, marked as a device.
TEST_F(RunsysCreate, UnusableStandardHandle) {
  // With the input's type erased, no type is known for it, and standard error becomes
  // INVALID_HANDLE_VALUE. Both slots keep flag 0xC1 but carry no handle.
  world().file_types.erase(in);
  world().std_handles[2] = none;
  stand_in::ProcessCall call = start_shell();
  EXPECT_EQ(call.reserved2, table({0xC1, 0xC1, 0xC1}, {none, out, none}));
}

TEST_F(RunsysCreate, SlotsFromTheParent) {
  const HANDLE disk = (HANDLE)0x40, hidden = (HANDLE)0x44, dropped = (HANDLE)0x48;
  struct Case {
    const char *what;
    std::vector<unsigned char> parent;
    std::vector<unsigned char> child;
  } cases[] = {
      {"slot 40 in a second block",
       [&] {
         std::vector<unsigned char> flags(41, 0);
         std::vector<HANDLE> handles(41, none);
         flags[40] = 0x01;
         handles[40] = disk;
         return table(flags, handles);
       }(),
       [&] {
         std::vector<unsigned char> flags(41, 0);
         std::vector<HANDLE> handles(41, none);
         flags[0] = flags[1] = flags[2] = 0xC1;
         handles[0] = in, handles[1] = out, handles[2] = err;
         flags[40] = 0x01;
         handles[40] = disk;
         return table(flags, handles);
       }()},
      {"slot not to be inherited", table({0, 0, 0, 0x11}, {none, none, none, hidden}),
       table({0xC1, 0xC1, 0xC1, 0}, {in, out, err, none})},
      {"handle of no type and no pipe bit is dropped",
       table({0, 0, 0, 0x01, 0x09}, {none, none, none, dropped, dropped}),
       table({0xC1, 0xC1, 0xC1, 0, 0x09}, {in, out, err, none, dropped})},
      {"standard slots from the parent keep their handles",
       table({0x01, 0x09, 0x41}, {disk, hidden, dropped}),
       table({0x81, 0x89, 0xC1}, {disk, hidden, err})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stand_in::reset();
    world().file_types[disk] = FILE_TYPE_DISK;
    world().file_types[hidden] = FILE_TYPE_DISK;
    // Set before start_shell, whose start-up fills the handle slots.
    world().startup_reserved = c.parent;
    stand_in::ProcessCall call = start_shell();
    EXPECT_EQ(call.reserved2, c.child);
  }
}

// ---------------------------------------------------------------------------------------
// Running out of memory in the launch: allocation n of a launch that finds its program
// along PATH fails. Nothing may be left on the heap.

TEST(RunsysLaunchMemory, EachAllocationFailing) {
  enum Outcome { kind_kept, not_found, no_memory, runs };
  // ".\prog", its suffixed candidates, the PATH buffer, the PATH candidate's suffixed
  // names, the command line, the handle table.
  const Outcome by_allocation[] = {kind_kept, kind_kept, not_found, not_found,
                                   no_memory, no_memory, runs};
  for (size_t n = 1; n <= std::size(by_allocation); n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Outcome expected = by_allocation[n - 1];
    stand_in::reset();
    int kept = start_up({"PATH=C:\\BIN"});
    world().files["C:\\BIN\\prog.exe"] = archive;
    world().processes["C:\\BIN\\prog.exe"].exit_code = child_exit;
    // Preset to OTHER, so the first two failing allocations can be seen to leave the kind as it
    // was.
    last_error_kind = ERROR_KIND_OTHER; // left from earlier
    // Allocations are counted from zero here, so start-up's own allocations do not shift n.
    world().allocations = 0;
    world().fail_allocation = (int)n;

    Launch launched = launch(launch_path_search, "prog");
    EXPECT_EQ(world().live_blocks, kept);
    if (expected == runs) {
      // Fewer allocations than n shows that the one set to fail was never reached.
      EXPECT_LT(world().allocations, (int)n);
      EXPECT_EQ(launched.result, (int)child_exit);
      continue;
    }
    EXPECT_EQ(launched.result, -1);
    EXPECT_EQ(launched.kind, expected == kind_kept   ? ERROR_KIND_OTHER
                             : expected == not_found ? ERROR_KIND_FILE_NOT_FOUND
                                                     : ERROR_KIND_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(world().process_calls.empty());
    // When one of the first two allocations fails, no existence test is made at all.
    if (expected == kind_kept)
      EXPECT_TRUE(world().attribute_queries.empty());
  }
}

} // namespace
