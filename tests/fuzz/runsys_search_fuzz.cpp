// Fuzzes the program-file search and launch over a scripted file system.
//
// Input: byte 0 holds the options: bit 0 launch with PATH search, bit 1 code page 932,
// bit 2 a PATH entry, bits 3-5 which heap allocation after start-up fails (0: none),
// bit 6 a child's wait fails (its end cannot be waited for), bit 7 some call of the launch
// fails: the input's last byte says which (its number among the calls that can fail), the
// byte before it with which error code. Bit 7 takes the place of bit 6.
// The rest, split at NUL bytes: the program name, the PATH value, then answer bytes.
// A dry run with nothing on disk lists the candidates; answer byte k then says how the
// k-th of them fares: not found, existing (a file or a directory) with some exit code,
// failing its existence test with some code, or existing but failing to start.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "environment.h"
#include "error_kind.h"
#include "fresh_world.h"
#include "handle_slots.h"
#include "launch.h"
#include "lead_bytes.h"
#include "stand_in.h"

namespace {

void check(bool holds, const char *promise) {
  if (!holds) {
    std::fprintf(stderr, "program search broke its promise: %s\n", promise);
    std::abort();
  }
}

const DWORD codes[] = {2, 3, 5, 8, 15, 32, 53, 67, 108, 161, 193, 206, 1, 87};
const size_t code_count = sizeof codes / sizeof codes[0];

using Launcher = int (*)(const char *program, char *const *arguments);

struct Input {
  Launcher launcher; // launch_path_search or launch_no_path_search
  bool wait_fails;
  int failing_call; // 0: none
  DWORD failing_error;
  UINT code_page;
  bool has_path;
  int fail_after_start_up;
  std::string program;
  std::string path;
  std::string answers;
};

struct Run {
  int result;
  ErrorKind kind;
  int live_after_start_up;
};

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool has_suffix(const std::string &text) {
  for (const char *suffix : {".com", ".exe", ".bat", ".cmd"})
    if (ends_with(text, suffix))
      return true;
  return false;
}

// Start-up in a new world: lead bytes, handle slots, the environment copy with PATH.
void start_up(const Input &in) {
  stand_in::World &world = stand_in::world();
  std::vector<std::string> environment = {"COMSPEC=C:\\S\\sh.exe"};
  if (in.has_path)
    environment.push_back("PATH=" + in.path); // last, so that a read past it shows
  stand_in::set_environment(environment);
  world.code_page = in.code_page;
  set_up_lead_bytes(in.code_page);
  fill_handle_slots();
  copy_environment(world.environment.data());
}

// Answer byte k for candidate k; the first answer for a path counts.
void answer(const Input &in, const std::vector<std::string> &candidates) {
  stand_in::World &world = stand_in::world();
  for (size_t k = 0; k < candidates.size() && k < in.answers.size(); k++) {
    unsigned char answer = (unsigned char)in.answers[k];
    const std::string &path = candidates[k];
    if (world.files.count(path) || world.file_errors.count(path))
      continue;
    DWORD code = codes[(answer >> 2) % code_count];
    DWORD exit_code = (answer >> 3) == 31 ? 0xFFFFFFFF : answer >> 3;
    switch (answer & 3) {
    case 0:
      break;
    case 1:
      world.files[path] = answer & 4 ? 0x10 : 0x20;
      world.processes[path].exit_code = exit_code;
      break;
    case 2:
      world.file_errors[path] = code;
      break;
    case 3:
      world.files[path] = 0x20;
      world.processes[path].error = code;
      break;
    }
  }
}

// One launch in the world as it stands, with the records of earlier ones cleared.
Run launch(const Input &in, Launcher launcher, int fail_after_start_up) {
  stand_in::World &world = stand_in::world();
  world.attribute_queries.clear();
  world.process_calls.clear();
  world.closed.clear();
  last_error_kind = ERROR_KIND_NONE;
  int kept = world.live_blocks;
  world.fail_allocation = fail_after_start_up == 0 ? 0 : world.allocations + fail_after_start_up;

  // Exactly sized, so that a read past the name shows.
  std::vector<char> program(in.program.begin(), in.program.end());
  program.push_back('\0');
  char run_switch[] = "/c", command[] = "cmd";
  char *arguments[] = {program.data(), run_switch, command, nullptr};
  int result = launcher(program.data(), arguments);
  world.fail_allocation = 0;
  return {result, last_error_kind, world.live_blocks - kept};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  Input in;
  in.launcher = data[0] & 1 ? launch_path_search : launch_no_path_search;
  in.wait_fails = data[0] & 0x40;
  in.code_page = data[0] & 2 ? 932 : 1252;
  in.has_path = data[0] & 4;
  in.fail_after_start_up = (data[0] >> 3) & 7;
  in.failing_call = 0;
  in.failing_error = 0;
  if ((data[0] & 0x80) && size >= 3) {
    in.failing_call = data[size - 1];
    in.failing_error = codes[data[size - 2] % code_count];
    size -= 2;
  }
  std::string fields((const char *)data + 1, size - 1);
  size_t end = fields.find('\0');
  in.program = fields.substr(0, end);
  size_t second = end == std::string::npos ? end : fields.find('\0', end + 1);
  if (end != std::string::npos)
    in.path = fields.substr(end + 1, second == std::string::npos ? second : second - end - 1);
  if (second != std::string::npos)
    in.answers = fields.substr(second + 1);

  // The candidates with nothing on disk, and those of the first attempt alone; then
  // the launch with the answers.
  FreshWorld fresh_world;
  start_up(in);
  launch(in, in.launcher, in.fail_after_start_up);
  const std::vector<std::string> candidates = std::move(stand_in::world().attribute_queries);
  launch(in, launch_no_path_search, 0);
  const std::vector<std::string> first_attempt = std::move(stand_in::world().attribute_queries);
  answer(in, candidates);
  if (in.failing_call != 0) {
    stand_in::fail_call(in.failing_call);
    stand_in::world().fail_error = in.failing_error;
  } else if (in.wait_fails) {
    stand_in::fail_call(1, "WaitForSingleObject");
  }
  Run done = launch(in, in.launcher, in.fail_after_start_up);
  const stand_in::World &world = stand_in::world();
  if (world.failed != "HeapFree")
    check(done.live_after_start_up == 0, "everything the launch took is released");

  // The first attempt's candidates come first, up to the one that exists; a PATH
  // candidate that happens to equal one of them only goes unchecked.
  const std::vector<std::string> &asked = world.attribute_queries;
  size_t first = 0;
  while (first < asked.size() && first < first_attempt.size() &&
         asked[first] == first_attempt[first])
    first++;
  if (in.launcher == launch_no_path_search)
    check(first == asked.size(), "no search, no more candidates");
  for (size_t k = first; k < asked.size(); k++) {
    const std::string &candidate = asked[k];
    // A PATH directory and the program name stay under 260 bytes; a suffix may follow.
    bool suffixed = candidate.size() > 259 || !ends_with(candidate, in.program);
    std::string base = suffixed ? candidate.substr(0, candidate.size() - 4) : candidate;
    check(!suffixed || has_suffix(candidate), "only a suffix follows the program name");
    check(base.size() <= 259, "a PATH candidate of at most 259 bytes");
    check(ends_with(base, in.program), "a PATH candidate ends in the program name");
  }
  if (in.fail_after_start_up == 0) {
    // Answers only shorten the search: the candidates come in the dry run's order.
    auto next = candidates.begin();
    for (const std::string &candidate : asked) {
      next = std::find(next, candidates.end(), candidate);
      check(next != candidates.end(), "candidates in the order of the dry run");
      ++next;
    }
  }
  if (in.code_page == 1252 && in.program.find('/') != std::string::npos)
    check(first == asked.size(), "a '/' in the name prevents the search");

  std::string command_line = in.program.empty() ? "" : in.program + " /c cmd";
  size_t children = 0;
  for (const stand_in::ProcessCall &call : world.process_calls) {
    check(world.files.count(call.application) == 1, "only an existing candidate is started");
    check(std::find(asked.begin(), asked.end(), call.application) != asked.end(),
          "only a candidate that was asked about is started");
    check(call.command_line == command_line, "the command line is the joined vector");
    check(call.reserved2.size() == 4 + 3 * (1 + sizeof(HANDLE)), "three standard slots");
    if (call.process != nullptr)
      children++;
  }
  check(children <= 1, "no second child after one ran");
  if (children == 1) {
    const stand_in::ProcessCall &last = world.process_calls.back();
    check(last.process != nullptr, "nothing is tried after a child ran");
    bool end_unknown =
        world.failed == "WaitForSingleObject" || world.failed == "GetExitCodeProcess";
    check(done.result == (end_unknown ? -1 : (int)world.processes.at(last.application).exit_code),
          "the result is the child's exit code, or -1 when its wait or exit code failed");
    check(done.kind == ERROR_KIND_NONE, "a child ran: error kind none");
    check(world.closed.size() == 2, "both of the child's handles are closed");
  } else {
    check(done.result == -1, "-1 when no child ran");
    check(done.kind != ERROR_KIND_NONE || in.fail_after_start_up != 0 ||
              world.failed == "HeapAlloc",
          "a kind tells why nothing ran");
    check(world.closed.empty(), "no handle to close");
  }
  return 0;
}
