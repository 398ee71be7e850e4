// Nothing of its own: the source of the target that precompiles windows.h for the Windows
// programs (cmake/windows-program.cmake). CMake makes a target's precompiled header with
// the flags of its sources, so the target needs one.
