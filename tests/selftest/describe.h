// How the report shows what was expected and what came.
#pragma once

#include "tool.h"

// Bytes as quoted text when all are printable ASCII, else as hex pairs.
void describe_bytes(Bytes *text, const char *bytes, size_t length);

// "WHAT: expected E, came C" with both described, and a line break.
void describe_mismatch(Bytes *text, const char *what, const Bytes *expected, const Bytes *came);
