# Cross-compiling the Windows programs for 64-bit Windows with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The 64-bit calling convention adds no underscore to C symbol names.
set(WINDOWS_SYMBOL_PREFIX "")
set(WINDOWS_OBJDUMP x86_64-w64-mingw32-objdump)
# The compiler's default, the x86-64 baseline (up to SSE2), is what every 64-bit Windows runs.
set(WINDOWS_PROGRAM_ARCH_OPTIONS)
