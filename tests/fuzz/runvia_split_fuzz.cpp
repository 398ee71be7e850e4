// Fuzzes runvia's command-line splitter with arbitrary bytes.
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

#include "fuzz_check.h"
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
  stand_in::reset();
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
  return 0;
}
