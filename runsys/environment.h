// The environment as it was at start-up, for looking up COMSPEC and PATH.
#pragma once

// Copies every entry of the block (as GetEnvironmentStrings gives it) except those that
// begin with "=". A null block leaves no copy. Ends the process (R6009) without memory.
void copy_environment(const char *block);

// The value of the first entry whose name equals name, letter case ignored; empty values
// count. Null when there is no such entry, no copy, or no name.
const char *find_environment(const char *name);
