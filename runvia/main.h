// What the program does with its arguments, once start-up (start.cpp, the entry point) has
// split them: the banner, or the interpreter run with the arguments.
#pragma once

// Returns the exit status; ends the process itself after the banner (status 1) and
// when memory for the child's argument vector runs out (status 3).
int runvia_main(int count, char **arguments);
