// A self-test started from Explorer has a console window of its own, which closes as soon as
// the self-test ends: there it waits for a key first, so that the report can be read.
#pragma once

// Ends the process with this status, after a key where a person sees the prompt and can
// answer it: input and output both the console, and no other process in it.
[[noreturn]] void end_when_read(unsigned status);
