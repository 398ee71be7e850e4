// What the program does with its arguments, once start-up (start.cpp, the entry point) has
// split them: the banner, or the command run through the command shell.
#pragma once

// Returns the exit status; after the banner it ends the process itself (status 1).
int runsys_main(int count, char **arguments);
