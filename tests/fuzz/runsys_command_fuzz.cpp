// Fuzzes the child's command line with arbitrary arguments: the join of an argument
// vector, and the command text runsys_main builds and hands to the command shell.
//
// Input: byte 0 holds the options: bit 0 COMSPEC set (else the fallback shell), bit 1
// the Windows 95 family, bits 2-3 the shell's exit code. The rest, split at NUL bytes,
// gives the arguments (none when it is empty). Each argument lies in memory of its
// exact size, so that a read past one shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "environment.h"
#include "error_kind.h"
#include "fresh_world.h"
#include "handle_slots.h"
#include "launch.h"
#include "lead_bytes.h"
#include "main.h"
#include "shell.h"
#include "stand_in.h"

namespace {

void check(bool holds, const char *promise) {
  if (!holds) {
    std::fprintf(stderr, "command line broke its promise: %s\n", promise);
    std::abort();
  }
}

const DWORD exit_codes[] = {0, 1, 0x80000000, 0xFFFFFFFF};

// Owns exactly sized copies of the strings and a null-terminated vector of them.
struct Vector {
  explicit Vector(const std::vector<std::string> &strings) {
    texts.reserve(strings.size());
    pointers.reserve(strings.size() + 1);
    for (const std::string &s : strings) {
      texts.emplace_back(s.c_str(), s.c_str() + s.size() + 1);
      pointers.push_back(texts.back().data());
    }
    pointers.push_back(nullptr);
  }
  std::vector<std::vector<char>> texts;
  std::vector<char *> pointers;
};

// Elements first onward: the first, then, when the others joined by single spaces give
// any text, a space and that text. Empty when there is no first element or it is empty.
std::string expected_join(const std::vector<std::string> &elements, size_t first) {
  if (elements.size() <= first || elements[first].empty())
    return "";
  std::string rest;
  for (size_t i = first + 1; i < elements.size(); i++) {
    if (i > first + 1)
      rest += ' ';
    rest += elements[i];
  }
  return rest.empty() ? elements[first] : elements[first] + " " + rest;
}

void check_join(const std::vector<std::string> &elements, size_t first, char *const *vector) {
  char *joined = join_command_line(vector);
  check(joined != nullptr, "memory for the command line");
  check(joined == expected_join(elements, first), "elements joined by single spaces, unquoted");
  HeapFree(GetProcessHeap(), 0, joined);
}

// list is "runsys" and the arguments.
void check_entry(uint8_t options, const std::vector<std::string> &list, char **vector) {
  const std::string comspec = "C:\\S\\sh.exe";
  bool windows95 = options & 2;
  DWORD exit_code = exit_codes[(options >> 2) & 3];
  stand_in::World &world = stand_in::world();
  std::string shell;
  if (options & 1) {
    stand_in::set_environment({"COMSPEC=" + comspec});
    shell = comspec;
  } else {
    stand_in::set_environment({"PATH=C:\\BIN"});
    shell = windows95 ? "command.com" : "cmd.exe";
  }
  std::string file = options & 1 ? comspec : ".\\" + shell;
  world.files[file] = 0x20;
  world.processes[file].exit_code = exit_code;
  set_up_lead_bytes(1252);
  fill_handle_slots();
  copy_environment(world.environment.data());
  windows_version = windows95 ? 0xC3B60004 : 0x0A280105;
  last_error_kind = ERROR_KIND_NONE;
  int kept = world.live_blocks;

  int count = (int)list.size();
  if (count == 1) {
    unsigned status = stand_in::run_to_exit([&] { runsys_main(count, vector); });
    check(status == 1, "the banner ends with status 1");
    check(world.process_calls.empty(), "the banner starts nothing");
    return;
  }
  int status = runsys_main(count, vector);

  std::string text = "command.com /c";
  for (size_t i = 1; i < list.size(); i++) {
    text += ' ';
    text += list[i];
  }
  check(world.process_calls.size() == 1, "one shell started");
  const stand_in::ProcessCall &call = world.process_calls[0];
  check(call.application == file, "the shell's file is started");
  check(call.command_line == shell + " /c " + text, "the whole command reaches the shell");
  check(status == (int)exit_code, "the status is the shell's exit code");
  check(world.live_blocks == kept, "everything taken is released");
  if (text.size() > 511) {
    const std::vector<size_t> &sizes = world.allocation_sizes;
    check(std::find(sizes.begin(), sizes.end(), text.size() + 1) != sizes.end(),
          "a long command is held in memory of its size");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // "runsys" and the arguments for runsys_main; the arguments alone for the join.
  const char *rest = (const char *)data + 1, *end = (const char *)data + size;
  std::vector<std::string> list;
  list.reserve(2 + std::count(rest, end, '\0'));
  list.emplace_back("runsys");
  while (rest < end) {
    const char *stop = std::find(rest, end, '\0');
    list.emplace_back(rest, stop);
    if (stop == end)
      break;
    rest = stop + 1;
    if (rest == end)
      list.emplace_back(); // a NUL at the very end: an empty last argument
  }
  Vector vector(list);
  FreshWorld fresh_world;
  check_entry(data[0], list, vector.pointers.data());
  check_join(list, 1, vector.pointers.data() + 1);
  return 0;
}
