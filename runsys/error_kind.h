// Why the last launch or existence test failed; callers read it after a -1.
#pragma once

enum ErrorKind {
  ERROR_KIND_NONE, // a child ran: a -1 is then its exit code
  ERROR_KIND_FILE_NOT_FOUND,
  ERROR_KIND_ACCESS_DENIED,
  ERROR_KIND_NOT_ENOUGH_MEMORY,
  ERROR_KIND_OTHER,
};

extern ErrorKind last_error_kind;

ErrorKind error_kind_from_code(unsigned long windows_error);
