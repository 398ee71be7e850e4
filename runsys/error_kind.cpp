#include "error_kind.h"

ErrorKind last_error_kind;

ErrorKind error_kind_from_code(unsigned long windows_error) {
  switch (windows_error) {
  case 2:   // file not found
  case 3:   // path not found
  case 15:  // invalid drive
  case 18:  // no more files
  case 53:  // bad network path
  case 67:  // bad network name
  case 161: // bad path name
  case 206: // file name too long
    return ERROR_KIND_FILE_NOT_FOUND;
  case 5: // access denied
  case 16:
  case 65:
  case 82:
  case 83:
  case 108:
  case 132:
  case 158:
  case 167:
    return ERROR_KIND_ACCESS_DENIED;
  case 8: // not enough memory
    return ERROR_KIND_NOT_ENOUGH_MEMORY;
  }
  // Sharing, locking, write-protect and other device errors.
  if (windows_error >= 19 && windows_error <= 36)
    return ERROR_KIND_ACCESS_DENIED;
  return ERROR_KIND_OTHER;
}
