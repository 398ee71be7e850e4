// Fuzzes runvia with arbitrary command lines: the splitter, then runvia_main and the
// child launch, which join the arguments into the interpreter's command line.
//
// Input: byte 0 picks the code page (bit 0: 932, else 1252) and adds 100 to the module
// path length (bit 1); byte 1 is the rest of that length, so paths of 0 to 355 bytes
// cross the 260-byte buffer; the remaining bytes, NUL-terminated, are the command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_world.h"
#include "fuzz_check.h"
#include "main.h"
#include "split.h"
#include "stand_in.h"

namespace {

// The command line after the program-name token: leading blanks, then everything up to
// the next blank.
const char *after_program_name(const char *at) {
  while (is_blank(*at))
    at++;
  while (*at != '\0' && !is_blank(*at))
    at++;
  return at;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  FreshWorld fresh_world;
  stand_in::World &world = stand_in::world();
  world.code_page = data[0] & 1 ? 932 : 1252;
  size_t path_length = (data[0] & 2 ? 100 : 0) + data[1];
  world.module_path = std::string(path_length, 'p');
  for (size_t i = 0; i < path_length; i += 9)
    world.module_path[i] = '\\';
  const std::string command_line((const char *)data + 2, size - 2);

  ArgumentList list = split_command_line(command_line.c_str());

  check(list.count >= 1, "at least argument 0");
  check(list.vector[list.count] == nullptr, "null entry after the arguments");
  size_t zero_length = std::strlen(list.vector[0]);
  check(zero_length <= 259, "argument 0 fits the 260-byte buffer");
  check(world.module_path.compare(0, zero_length, list.vector[0]) == 0 &&
            zero_length == std::min<size_t>(path_length, 259),
        "argument 0 is the module path, cut to 259 bytes");

  // Arguments 1 onward lie one after another in the text buffer, each ended by its NUL,
  // and take no more bytes than the rest of the line: each follows an uncopied blank.
  const char *rest = after_program_name(command_line.c_str());
  size_t rest_length = std::strlen(rest);
  size_t total = 0;
  for (int i = 1; i < list.count; i++) {
    size_t length = std::strlen(list.vector[i]);
    if (i + 1 < list.count)
      check(list.vector[i + 1] == list.vector[i] + length + 1, "arguments are packed");
    total += length + 1;
  }
  check(total <= rest_length, "output no longer than the input after the token");
  check((list.count == 1) == words(rest).empty(), "an argument wherever a non-blank is");

  // Without quotes or lead bytes, the arguments are the blank-separated words.
  if (world.code_page == 1252 && std::strchr(rest, '"') == nullptr) {
    std::vector<std::string> arguments(list.vector + 1, list.vector + list.count);
    check(arguments == words(rest), "plain words pass unchanged");
  }
  if (list.count == 1)
    return 0; // the banner: the unit tests cover it

  // The interpreter gets "C:\ /C" and the arguments joined by single blanks, unquoted,
  // and its exit code, all 32 bits, is the result; what the launch took is released.
  const DWORD exit_code = 0x80000000u | (DWORD)size;
  world.files["C:\\COMMAND.COM"] = 0x20; // an ordinary file
  world.processes["C:\\COMMAND.COM"].exit_code = exit_code;
  int live_before = world.live_blocks;
  int status = runvia_main(list.count, list.vector);
  std::string expected = "C:\\COMMAND.COM C:\\ /C";
  for (int i = 1; i < list.count; i++)
    expected += std::string(" ") + list.vector[i];
  check(world.process_calls.size() == 1, "one child");
  check(world.process_calls[0].command_line == expected, "the joined command line");
  check(world.process_calls[0].command_line_block == expected.size() + 1,
        "the command line's memory is of its exact size");
  check(status == (int)exit_code, "the child's exit code is the status");
  check(world.live_blocks == live_before, "the launch releases what it took");
  return 0;
}
