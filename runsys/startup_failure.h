// Start-up failures: a fixed message straight to the standard error handle, then the
// process ends at once with status 255. Nothing buffered is written out.
//
// Each shortage of memory at start-up has its own number and text: R6027 for the handle
// slots, R6008 for the arguments, R6009 for the environment copy. Callers tell them apart by
// exactly these texts and by status 255, which the program gives for nothing else.
//
// The handle is always the one GetStdHandle gives, never slot 2 of the handle slots as the
// banner's: R6027 says that the slots could not be made, so they cannot carry the message,
// and all three messages go the same way whenever they come.
#pragma once

// message is the part after "runtime error ", e.g. "R6008\r\n- not enough space ...\r\n".
[[noreturn]] void startup_failure(const char *message);
