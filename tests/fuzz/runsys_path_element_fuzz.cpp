// Fuzzes the PATH element reader with arbitrary bytes and capacities.
//
// Input: byte 0 gives the capacity (2 to 256, or PATH_ELEMENT_CAPACITY when it is 0);
// the remaining bytes, up to the first NUL, are the PATH value. The element buffer is
// exactly capacity bytes and the value exactly its length plus the NUL, so that the
// sanitizers see any write or read past either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "path_element.h"

namespace {

void check(bool holds, const char *promise) {
  if (!holds) {
    std::fprintf(stderr, "PATH element reader broke its promise: %s\n", promise);
    std::abort();
  }
}

// The element as the reader is to give it: ';' skipped before and after, quote
// characters dropped, ';' inside quotes kept; none when nothing is left or the element
// takes capacity - 1 bytes or more.
struct Expected {
  bool given;
  std::string element;
  size_t rest; // offset of the rest in the value
};

Expected expected_element(const std::string &value, size_t at, size_t capacity) {
  while (at < value.size() && value[at] == ';')
    at++;
  if (at == value.size())
    return {false, "", at};
  std::string element;
  bool quoted = false;
  for (; at < value.size() && (quoted || value[at] != ';'); at++) {
    if (value[at] == '"')
      quoted = !quoted;
    else
      element += value[at];
  }
  if (element.size() + 1 >= capacity)
    return {false, "", at};
  while (at < value.size() && value[at] == ';')
    at++;
  return {true, element, at};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  size_t capacity = data[0] == 0 ? PATH_ELEMENT_CAPACITY : data[0] + 1;
  const char *text = (const char *)data + 1;
  std::string value(text, strnlen(text, size - 1));

  std::vector<char> value_bytes(value.begin(), value.end());
  value_bytes.push_back('\0');
  const char *begin = value_bytes.data();
  const char *end = begin + value.size();
  std::vector<char> element(capacity);

  const char *rest = begin;
  for (;;) {
    Expected expected = expected_element(value, (size_t)(rest - begin), capacity);
    const char *next = read_path_element(rest, element.data(), capacity);
    check((next != nullptr) == expected.given, "gives an element exactly when one fits");
    if (next == nullptr)
      break;
    check(next > rest && next <= end, "the rest lies further on within the value");
    check((size_t)(next - begin) == expected.rest, "the rest follows the element's ';'s");
    size_t length = strnlen(element.data(), capacity);
    check(length < capacity, "the element is NUL-terminated within the capacity");
    check(length + 2 <= capacity, "at most capacity - 2 bytes");
    check(std::string(element.data(), length) == expected.element,
          "quotes dropped, the bytes between kept");
    rest = next;
  }
  return 0;
}
