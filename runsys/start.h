// Process start-up: the program's entry point in place of a C runtime.
#pragma once

extern "C" [[noreturn]] void runsys_start();
