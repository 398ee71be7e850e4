// The benchmark's yardstick: a program that only ends. Launching it costs one process
// creation and nothing else, the floor of what a launcher adds in front of its child.
#include <windows.h>

extern "C" void empty_start() { ExitProcess(0); }
