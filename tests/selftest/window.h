// A self-test started from Explorer has a console window of its own, which closes as soon as
// the self-test ends: there it waits for a key first, so that the report can be read.
#pragma once

// Ends the process with this status, after a key where the console holds no other process.
[[noreturn]] void end_when_read(unsigned status);
