// Unbuffered writes to the standard error handle. Failures are ignored: there is
// nowhere left to report them.
#pragma once

#include <stddef.h>

void write_stderr(const char *bytes, size_t length);
// Writes "\r\n", message, "\r\n" and ends the process at once with status.
[[noreturn]] void die(const char *message, unsigned status);
