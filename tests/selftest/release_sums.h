// The release's own checksums of its two programs, which the build writes into the self-test
// package (release-sha256.txt, lines "HEX  NAME" as sha256sum writes them): the self-test
// tells a swapped or damaged program from the release's file by them.
#pragma once

#include "tool.h"

// The file's name in the self-test's folder.
extern const char release_sums_name[];

// The SHA-256 that sums (the file's text) lists for name, as 64 lower-case hex digits, added
// to hash; false when it lists none or the line is damaged.
bool release_sum(const char *sums, const char *name, Bytes *hash);
