// Unbuffered writes to the standard error handle. Failures are ignored: there is
// nowhere left to report them.
#pragma once

#include <stddef.h>

void write_stderr(const char *bytes, size_t length);
// Writes "\r\n", message, "\r\n" and ends the process at once with status, flushing
// nothing: the way out when memory runs out, in start-up (status 1) and, after it, for
// the child's argument vector (status 3). Callers tell these failures apart by exactly
// these texts and statuses.
[[noreturn]] void exit_with_message(const char *message, unsigned status);
