// Fuzzes runsys's command-line splitter with arbitrary bytes.
//
// Input: byte 0 picks the code page (bits 0-1: 932, 936, 1252, 1361) and, with bit 2,
// pads the module path with 200 + byte 1 bytes, so that it crosses the 260-byte buffer.
// The bytes from 2 up to the first NUL are the command line; those after that NUL (NULs
// made 'p') begin the module path, which is split when the command line is empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_world.h"
#include "fuzz_check.h"
#include "lead_bytes.h"
#include "split.h"
#include "stand_in.h"

namespace {

const UINT code_pages[] = {932, 936, 1252, 1361};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  FreshWorld fresh_world;
  stand_in::World &world = stand_in::world();
  world.code_page = code_pages[data[0] & 3];
  const char *begin = (const char *)data + 2;
  const char *end = (const char *)data + size;
  const char *nul = (const char *)std::memchr(begin, '\0', end - begin);
  // The command line in a buffer of exactly its size, so that a read past its NUL shows.
  std::vector<char> command_line(begin, nul ? nul : end);
  command_line.push_back('\0');
  command_line.shrink_to_fit();
  world.module_path = nul ? std::string(nul + 1, end) : std::string();
  for (char &c : world.module_path)
    if (c == '\0')
      c = 'p';
  if (data[0] & 4)
    world.module_path += std::string(200 + data[1], 'p');
  set_up_lead_bytes(world.code_page);

  ArgumentList list = split_command_line(command_line.data());

  std::string text = command_line.data();
  if (text.empty())
    text = world.module_path.substr(0, 259);
  check(world.allocations == 1, "one allocation");
  check(list.count >= 1, "at least argument 0");
  check(list.vector[list.count] == nullptr, "null entry after the arguments");

  // The vector, then the texts one after another, filling the block exactly.
  const char *block = (const char *)list.vector;
  const char *block_end = block + world.allocation_sizes[0];
  const char *next = (const char *)(list.vector + list.count + 1);
  size_t text_bytes = 0;
  for (int i = 0; i < list.count; i++) {
    check(list.vector[i] == next, "texts packed after the vector");
    check(list.vector[i] < block_end, "argument inside the block");
    size_t length = strnlen(list.vector[i], block_end - list.vector[i]);
    check(list.vector[i] + length < block_end, "argument's NUL inside the block");
    next = list.vector[i] + length + 1;
    text_bytes += length;
  }
  check(next == block_end, "block sized by the counting pass");
  check(text_bytes <= text.size(), "no more text out than in");

  // Without lead bytes or quotes, argument 0 runs to the first blank, and without
  // backslashes either, the rest are the blank-separated words.
  if (world.code_page == 1252 && text.find('"') == std::string::npos) {
    size_t blank = text.find_first_of(" \t");
    check(list.vector[0] == text.substr(0, blank), "argument 0 up to the first blank");
    if (text.find('\\') == std::string::npos) {
      const char *rest = blank == std::string::npos ? "" : text.c_str() + blank + 1;
      std::vector<std::string> arguments(list.vector + 1, list.vector + list.count);
      check(arguments == words(rest), "plain words pass unchanged");
    }
  }
  return 0;
}
