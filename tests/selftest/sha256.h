// SHA-256 of a file, so that a report names exactly which programs it checked.
#pragma once

#include "tool.h"

// Adds the file's SHA-256 to text as 64 lower-case hex digits; false when it cannot be read.
bool sha256_file(const char *path, Bytes *text);
