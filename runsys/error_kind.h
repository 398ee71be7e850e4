// Why the last launch or existence test failed; callers read it after a -1. Three kinds
// change what a caller does: none (a child was started) means nothing more is started;
// file-not-found lets the PATH search go on to the next directory; file-not-found and
// access-denied let the shell launcher leave the shell COMSPEC names for the fallback shell.
#pragma once

enum ErrorKind {
  // No failure to start: the value before any launch, and after a launch that started a
  // child, whose -1 is then its exit code or a wait that failed; nothing more may start.
  ERROR_KIND_NONE,
  ERROR_KIND_FILE_NOT_FOUND,
  ERROR_KIND_ACCESS_DENIED,
  ERROR_KIND_NOT_ENOUGH_MEMORY,
  ERROR_KIND_OTHER,
};

extern ErrorKind last_error_kind;

ErrorKind error_kind_from_code(unsigned long windows_error);
