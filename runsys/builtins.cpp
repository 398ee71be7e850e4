// The compiler may emit calls to these for struct copies and zeroing; without a C
// runtime the program provides them.
#include <stddef.h>

extern "C" void *memset(void *to, int byte, size_t length) {
  unsigned char *bytes = (unsigned char *)to;
  for (size_t i = 0; i < length; i++)
    bytes[i] = (unsigned char)byte;
  return to;
}

extern "C" void *memcpy(void *to, const void *from, size_t length) {
  unsigned char *out = (unsigned char *)to;
  const unsigned char *in = (const unsigned char *)from;
  for (size_t i = 0; i < length; i++)
    out[i] = in[i];
  return to;
}
