/*
 * Renders bytes for the problem lines. Bytes from 0x20 to 0x7E alone appear in double quotes;
 * anything else appears as "hex" followed by one pair per byte. describe_mismatch puts two such
 * renderings into one line.
 */
#include "describe.h"

void describe_bytes(Bytes *text, const char *bytes, size_t length) {
  bool plain = true;
  for (size_t i = 0; i < length; i++)
    if ((unsigned char)bytes[i] < 0x20 || (unsigned char)bytes[i] > 0x7E)
      plain = false;
  // No bytes at all count as plain and come out as "".
  if (plain) {
    bytes_text(text, "\"");
    bytes_add(text, bytes, length);
    bytes_text(text, "\"");
    return;
  }
  bytes_text(text, "hex");
  for (size_t i = 0; i < length; i++) {
    bytes_text(text, " ");
    bytes_hex(text, bytes + i, 1);
  }
}

void describe_mismatch(Bytes *text, const char *what, const Bytes *expected, const Bytes *came) {
  bytes_text(text, what);
  bytes_text(text, ": expected ");
  describe_bytes(text, expected->data, expected->size);
  bytes_text(text, ", came ");
  describe_bytes(text, came->data, came->size);
  bytes_text(text, "\r\n");
}
