// Helpers shared by the test child and the test parent. Both run without a C runtime, so
// that nothing starts up before them that reads their command line or inherited handles.
#pragma once

#include <windows.h>

#include <stddef.h>

// The loader promises only 4-byte stack alignment on 32-bit Windows.
#if defined(__i386__)
#define ENTRY_ALIGNMENT __attribute__((force_align_arg_pointer))
#else
#define ENTRY_ALIGNMENT
#endif

size_t text_length(const char *text);
bool text_equal(const char *a, const char *b);
bool starts_with(const char *text, const char *prefix);
// A to Z made lower case, every other byte as it is (no code page's rules).
char ascii_lower(char c);

// A growing byte buffer on the process heap.
struct Bytes {
  char *data;
  size_t size;
  size_t capacity;
};

bool bytes_equal(const Bytes *a, const Bytes *b);
void bytes_add(Bytes *bytes, const void *from, size_t length);
void bytes_text(Bytes *bytes, const char *text);
void bytes_hex(Bytes *bytes, const void *from, size_t length); // two lower-case digits a byte
void bytes_decimal(Bytes *bytes, unsigned long long number);
void bytes_hex32(Bytes *bytes, unsigned number);       // "0x" and eight upper-case digits
void bytes_pointer(Bytes *bytes, const void *pointer); // "0x" and all digits of a pointer

// Decodes length hex digits (an even count) and ends with a NUL; false on a bad digit.
bool hex_decode(const char *hex, size_t length, Bytes *out);
// Decimal, or hex after "0x"; an optional leading '-' negates. False unless all of text fits.
bool parse_number(const char *text, long long *number);

// data, or a new block when it is null, grown to size bytes; what is added is zeroed. The
// process ends when the heap has no room.
void *heap_grow(void *data, size_t size);

void write_all(HANDLE handle, const void *bytes, size_t length);
// The value of an environment variable, or null when it is not set. Lives on the heap.
char *environment_value(const char *name);
