// Byte-string helpers; the program has no C runtime to lend them.
#pragma once

#include <stddef.h>

size_t text_length(const char *text);
// Copies length bytes and returns the byte after the copy.
char *copy_bytes(char *to, const char *from, size_t length);
// Copies a NUL-terminated text with its NUL and returns the position of that NUL.
char *copy_text(char *to, const char *from);
