#include "error_kind.h"

ErrorKind last_error_kind;

// Which Windows error codes count as which kind decides how far a search goes and when
// COMSPEC's shell is given up for the fallback: every way of saying "not there" is
// file-not-found, every way of saying "there, but not to be had now" access-denied.
// Callers rely on exactly this grouping, code by code.
ErrorKind error_kind_from_code(unsigned long windows_error) {
  switch (windows_error) {
  case 2:   // ERROR_FILE_NOT_FOUND
  case 3:   // ERROR_PATH_NOT_FOUND
  case 15:  // ERROR_INVALID_DRIVE
  case 18:  // ERROR_NO_MORE_FILES
  case 53:  // ERROR_BAD_NETPATH
  case 67:  // ERROR_BAD_NET_NAME
  case 161: // ERROR_BAD_PATHNAME
  case 206: // ERROR_FILENAME_EXCED_RANGE
    return ERROR_KIND_FILE_NOT_FOUND;
  case 5:   // ERROR_ACCESS_DENIED
  case 16:  // ERROR_CURRENT_DIRECTORY
  case 65:  // ERROR_NETWORK_ACCESS_DENIED
  case 82:  // ERROR_CANNOT_MAKE
  case 83:  // ERROR_FAIL_I24
  case 108: // ERROR_DRIVE_LOCKED
  case 132: // ERROR_SEEK_ON_DEVICE
  case 158: // ERROR_NOT_LOCKED
  case 167: // ERROR_LOCK_FAILED
    return ERROR_KIND_ACCESS_DENIED;
  case 8: // ERROR_NOT_ENOUGH_MEMORY
    return ERROR_KIND_NOT_ENOUGH_MEMORY;
  }
  // 19 (ERROR_WRITE_PROTECT) to 36 (ERROR_SHARING_BUFFER_EXCEEDED): write-protect, drive
  // not ready, sharing and lock violations and the other device errors.
  if (windows_error >= 19 && windows_error <= 36)
    return ERROR_KIND_ACCESS_DENIED;
  return ERROR_KIND_OTHER;
}
