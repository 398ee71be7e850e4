/*
 * Supplies the string, buffer, number and output helpers that the test child and parent use in
 * place of a C runtime. A Bytes buffer grows through bytes_add, which every bytes_ formatter and
 * hex_decode go through, so after any add its data ends with a NUL just past size. Memory comes
 * from the process heap, and a failed allocation ends the process with code 0xDEAD instead of
 * returning.
 */
#include "tool.h"

// The compiler may emit calls to these for struct copies and zeroing.
extern "C" void *memset(void *to, int byte, size_t length) {
  unsigned char *out = (unsigned char *)to;
  for (size_t i = 0; i < length; i++)
    out[i] = (unsigned char)byte;
  return to;
}

extern "C" void *memcpy(void *to, const void *from, size_t length) {
  unsigned char *out = (unsigned char *)to;
  const unsigned char *in = (const unsigned char *)from;
  for (size_t i = 0; i < length; i++)
    out[i] = in[i];
  return to;
}

size_t text_length(const char *text) {
  size_t length = 0;
  while (text[length] != '\0')
    length++;
  return length;
}

bool text_equal(const char *a, const char *b) {
  while (*a != '\0' && *a == *b)
    a++, b++;
  // Stops at the first difference or at a's NUL, and is equal only when both strings ended
  // together, so a prefix of the other string compares unequal.
  return *a == *b;
}

bool starts_with(const char *text, const char *prefix) {
  while (*prefix != '\0' && *text == *prefix)
    text++, prefix++;
  // True when the whole prefix matched, so an empty prefix always matches.
  return *prefix == '\0';
}

bool bytes_equal(const Bytes *a, const Bytes *b) {
  if (a->size != b->size)
    return false;
  for (size_t i = 0; i < a->size; i++)
    if (a->data[i] != b->data[i])
      return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

void bytes_add(Bytes *bytes, const void *from, size_t length) {
  // The +1 keeps room for the NUL written after the data.
  if (bytes->size + length + 1 > bytes->capacity) {
    // Doubles the needed size: adding 5 bytes to a full buffer of 10 asks for (10+5+1)*2 = 32.
    size_t capacity = (bytes->size + length + 1) * 2;
    HANDLE heap = GetProcessHeap();
    void *grown = bytes->data == nullptr ? HeapAlloc(heap, 0, capacity)
                                         : HeapReAlloc(heap, 0, bytes->data, capacity);
    if (grown == nullptr)
      ExitProcess(0xDEAD);
    bytes->data = (char *)grown;
    bytes->capacity = capacity;
  }
  memcpy(bytes->data + bytes->size, from, length);
  bytes->size += length;
  bytes->data[bytes->size] = '\0';
}

void bytes_text(Bytes *bytes, const char *text) { bytes_add(bytes, text, text_length(text)); }

static const char digits[] = "0123456789abcdef";
static const char upper_digits[] = "0123456789ABCDEF";

void bytes_hex(Bytes *bytes, const void *from, size_t length) {
  const unsigned char *in = (const unsigned char *)from;
  for (size_t i = 0; i < length; i++) {
    // High nibble first, so byte 0x3c gives '3' then 'c'.
    char pair[2] = {digits[in[i] >> 4], digits[in[i] & 15]};
    bytes_add(bytes, pair, 2);
  }
}

void bytes_decimal(Bytes *bytes, unsigned long long number) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615.
  char text[20];
  int at = 20;
  // The do-while still writes "0" for zero, and digits fill from the end backwards.
  do
    text[--at] = (char)('0' + number % 10);
  while ((number /= 10) != 0);
  bytes_add(bytes, text + at, 20 - at);
}

static void add_fixed_hex(Bytes *bytes, unsigned long long number, int count) {
  // Room for "0x" and up to 16 digits.
  char text[18] = {'0', 'x'};
  for (int i = 0; i < count; i++)
    text[2 + i] = upper_digits[(number >> (4 * (count - 1 - i))) & 15];
  bytes_add(bytes, text, 2 + count);
}

void bytes_hex32(Bytes *bytes, unsigned number) { add_fixed_hex(bytes, number, 8); }

void bytes_pointer(Bytes *bytes, const void *pointer) {
  // Two digits per pointer byte: 8 on 32-bit and 16 on 64-bit.
  add_fixed_hex(bytes, (unsigned long long)(size_t)pointer, 2 * (int)sizeof pointer);
}

static int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool hex_decode(const char *hex, size_t length, Bytes *out) {
  // Leaves out allocated and NUL-terminated even when nothing is decoded or the input is rejected,
  // and bytes decoded before a bad digit stay in out.
  bytes_add(out, "", 0);
  if (length % 2 != 0)
    return false;
  for (size_t i = 0; i < length; i += 2) {
    int high = digit_value(hex[i]), low = digit_value(hex[i + 1]);
    if (high < 0 || low < 0)
      return false;
    char byte = (char)(high * 16 + low);
    bytes_add(out, &byte, 1);
  }
  return true;
}

bool parse_number(const char *text, long long *number) {
  bool negative = *text == '-';
  if (negative)
    text++;
  int base = 10;
  // The prefix is checked after the sign, so "-0x10" gives -16.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // Rejects "", "-" and a bare "0x".
  if (*text == '\0')
    return false;
  unsigned long long value = 0;
  for (; *text != '\0'; text++) {
    int digit = digit_value(*text);
    // Also rejects 'a' to 'f' in decimal text, because their values reach the base.
    if (digit < 0 || digit >= base)
      return false;
    value = value * base + digit;
  }
  *number = negative ? -(long long)value : (long long)value;
  return true;
}

void *heap_grow(void *data, size_t size) {
  HANDLE heap = GetProcessHeap();
  // HEAP_ZERO_MEMORY zeroes new blocks and, on regrowth, the bytes past the old size.
  void *grown = data == nullptr ? HeapAlloc(heap, HEAP_ZERO_MEMORY, size)
                                : HeapReAlloc(heap, HEAP_ZERO_MEMORY, data, size);
  if (grown == nullptr)
    ExitProcess(0xDEAD);
  return grown;
}

void write_all(HANDLE handle, const void *bytes, size_t length) {
  const char *at = (const char *)bytes;
  while (length > 0) {
    DWORD written = 0;
    // Gives up silently on a failed or zero-byte write so the loop cannot spin, while short writes
    // resume where they stopped.
    if (!WriteFile(handle, at, (DWORD)length, &written, nullptr) || written == 0)
      return;
    at += written;
    length -= written;
  }
}

char *environment_value(const char *name) {
  // With no buffer, the call returns the needed size including the NUL, or 0 when the variable is
  // unset.
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0)
    return nullptr;
  char *value = (char *)HeapAlloc(GetProcessHeap(), 0, size);
  // A result at or above size means the value changed between the two calls, and null is returned.
  if (value == nullptr || GetEnvironmentVariableA(name, value, size) >= size)
    return nullptr;
  return value;
}
