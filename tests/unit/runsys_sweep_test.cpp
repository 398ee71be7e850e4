// runsys run whole, from runsys_start to ExitProcess, with each Windows call it makes failing
// in turn (tests/unit/failure_sweep.h), over a representative set of command lines and
// environments.
#include <gtest/gtest.h>

#include "banners.h"
#include "error_kind.h"
#include "failure_sweep.h"
#include "start.h"

namespace {

using Strings = std::vector<std::string>;

const DWORD archive = 0x20;
const unsigned long windows_nt = 0x0A280105;
const unsigned long windows_95 = 0xC3B60004;
const unsigned banner_status = 1;

const sweep::Program runsys = {
    runsys_start,
    {{1, banners::runsys_banner},
     {255, "\r\nruntime error R6027\r\n- not enough space for lowio initialization\r\n"},
     {255, "\r\nruntime error R6008\r\n- not enough space for arguments\r\n"},
     {255, "\r\nruntime error R6009\r\n- not enough space for environment\r\n"}},
};

// A fresh world and a fresh process: the command line, environment, version, code page and
// the files that exist, each a program whose child ends with sweep::child_exit_code.
void set_up_world(const std::string &command_line, const Strings &environment,
                  unsigned long version, UINT code_page, const Strings &files) {
  stand_in::reset();
  stand_in::World &world = stand_in::world();
  world.command_line = command_line;
  stand_in::set_environment(environment);
  world.version = version;
  world.code_page = code_page;
  for (const std::string &file : files) {
    world.files[file] = archive;
    world.processes[file].exit_code = sweep::child_exit_code;
  }
  last_error_kind = ERROR_KIND_NONE; // the value a new process starts with
}

const HANDLE parents_error = (HANDLE)0x60, parents_pipe = (HANDLE)0x64;

// A parent's table of 41 entries: its standard error in slot 2, a pipe in slot 3, a file not
// to be inherited in slot 4 and one in slot 40, which takes a second block of slots.
void set_up_inherited_table() {
  stand_in::World &world = stand_in::world();
  std::vector<unsigned char> flags(41, 0);
  std::vector<HANDLE> handles(41, INVALID_HANDLE_VALUE);
  flags[2] = 0x01, handles[2] = parents_error;
  flags[3] = 0x09, handles[3] = parents_pipe;
  flags[4] = 0x11, handles[4] = (HANDLE)0x68;
  flags[40] = 0x01, handles[40] = (HANDLE)0x6C;
  for (HANDLE file : {parents_error, handles[4], handles[40]})
    world.file_types[file] = FILE_TYPE_DISK;
  std::vector<unsigned char> table = {41, 0, 0, 0};
  table.insert(table.end(), flags.begin(), flags.end());
  for (HANDLE handle : handles)
    for (size_t b = 0; b < sizeof(HANDLE); b++)
      table.push_back((unsigned char)((uintptr_t)handle >> (8 * b)));
  world.startup_reserved = table;
}

const std::string shell = "C:\\S\\sh.exe";

std::vector<sweep::Run> runs() {
  return {
      {"banner", [] { set_up_world("runsys", {"COMSPEC=" + shell}, windows_nt, 1252, {shell}); },
       banner_status},
      // An empty command line splits the program file's path.
      {"an empty command line",
       [] { set_up_world("", {"COMSPEC=" + shell}, windows_nt, 1252, {shell}); }, banner_status},
      {"a COMSPEC shell",
       [] {
         set_up_world("runsys dir /w", {"COMSPEC=" + shell, "PATH=C:\\BIN"}, windows_nt, 1252,
                      {shell});
       },
       sweep::child_exit_code},
      // COMSPEC's shell is missing; along PATH an empty folder, a network folder that
      // refuses, the shell in a network folder and another one after it, never to start.
      {"the fallback along PATH, network folders among it",
       [] {
         set_up_world("runsys dir",
                      {"COMSPEC=C:\\gone\\sh.exe",
                       "PATH=C:\\EMPTY;\\\\srv\\down\\x;\\\\srv\\sh\\w;C:\\WINNT\\system32"},
                      windows_nt, 932, {"\\\\srv\\sh\\w\\cmd.exe", "C:\\WINNT\\system32\\cmd.exe"});
         stand_in::world().file_errors["\\\\srv\\down\\x\\cmd.exe"] = 5;
       },
       sweep::child_exit_code},
      // A command text of 512 bytes or more is held in heap memory.
      {"a long command",
       [] {
         set_up_world("runsys echo " + std::string(600, 'x'), {"COMSPEC=" + shell}, windows_nt,
                      1252, {shell});
       },
       sweep::child_exit_code},
      {"an inherited handle table, on the 95 family",
       [] {
         set_up_world("runsys dir", {"COMSPEC=C:\\WINDOWS\\COMMAND.COM"}, windows_95, 1252,
                      {"C:\\WINDOWS\\COMMAND.COM"});
         set_up_inherited_table();
       },
       sweep::child_exit_code, parents_error},
      {"the banner to a parent's standard error",
       [] {
         set_up_world("runsys", {}, windows_95, 1252, {});
         set_up_inherited_table();
       },
       banner_status, parents_error},
  };
}

TEST(RunsysSweep, EveryCallFailing) { sweep::sweep_runs(runsys, runs()); }

// The sweep covers what it means to: every function runsys can see fail is failed in some
// run, the child's wait and close included.
TEST(RunsysSweep, CoversEveryFailableFunction) {
  std::set<std::string> swept;
  for (const sweep::Run &run : runs()) {
    run.set_up();
    stand_in::run_to_exit(runsys_start);
    swept.insert(stand_in::world().failable_names.begin(), stand_in::world().failable_names.end());
  }
  const std::set<std::string> expected = {
      "GetModuleFileNameA",    "HeapAlloc",      "HeapFree",
      "GetStdHandle",          "GetFileType",    "WriteFile",
      "GetEnvironmentStrings", "GetCPInfo",      "CompareStringA",
      "GetFileAttributesA",    "CreateProcessA", "WaitForSingleObject",
      "GetExitCodeProcess",    "CloseHandle"};
  EXPECT_EQ(sweep::failable_functions(runsys, runs()), expected);
}

} // namespace
