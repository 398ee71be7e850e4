// Start-up failures: a fixed message straight to the standard error handle, then the
// process ends at once with status 255. Nothing buffered is written out.
#pragma once

// message is the part after "runtime error ", e.g. "R6008\r\n- not enough space ...\r\n".
[[noreturn]] void startup_failure(const char *message);
