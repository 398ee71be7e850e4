// runvia run whole, from runvia_start to ExitProcess, with each Windows call it makes failing
// in turn (tests/unit/failure_sweep.h), with and without the interpreter.
#include <gtest/gtest.h>

#include "banners.h"
#include "failure_sweep.h"
#include "start.h"

namespace {

const std::string interpreter = "C:\\COMMAND.COM";

const sweep::Program runvia = {
    runvia_start,
    {{1, banners::runvia_banner},
     {1, "\r\nNo space for command line argument vector\r\n"},
     {1, "\r\nNo space for command line argument\r\n"},
     {1, "\r\nNo space for copy of command line\r\n"},
     {3, "\r\nAbnormal program termination\r\n"}},
};

void set_up_world(const std::string &command_line, bool interpreter_exists) {
  stand_in::reset();
  stand_in::World &world = stand_in::world();
  world.command_line = command_line;
  if (interpreter_exists) {
    world.files[interpreter] = 0x20;
    world.processes[interpreter].exit_code = sweep::child_exit_code;
  }
}

// Twenty arguments: the vector grows past its first 16 slots (HeapReAlloc).
std::string twenty_words() {
  std::string words;
  for (int i = 1; i <= 20; i++)
    words += " w" + std::to_string(i);
  return words;
}

std::vector<sweep::Run> runs() {
  return {
      {"banner", [] { set_up_world("runvia", true); }, 1},
      {"the interpreter", [] { set_up_world("runvia dir /w", true); }, sweep::child_exit_code},
      {"the interpreter, twenty arguments",
       [] { set_up_world("runvia echo" + twenty_words(), true); }, sweep::child_exit_code},
      {"no interpreter", [] { set_up_world("runvia dir /w", false); }, 0xFFFFFFFF},
  };
}

TEST(RunviaSweep, EveryCallFailing) { sweep::sweep_runs(runvia, runs()); }

// Every function runvia can see fail is failed in some run.
TEST(RunviaSweep, CoversEveryFailableFunction) {
  std::set<std::string> swept;
  for (const sweep::Run &run : runs()) {
    run.set_up();
    stand_in::run_to_exit(runvia_start);
    swept.insert(stand_in::world().failable_names.begin(), stand_in::world().failable_names.end());
  }
  const std::set<std::string> expected = {
      "GetModuleFileNameA",  "HeapAlloc",          "HeapReAlloc",        "HeapFree",
      "GetStdHandle",        "WriteFile",          "GetFileAttributesA", "CreateProcessA",
      "WaitForSingleObject", "GetExitCodeProcess", "CloseHandle"};
  EXPECT_EQ(sweep::failable_functions(runvia, runs()), expected);
}

} // namespace
