# Cross-compiling the Windows programs for 32-bit Windows (the release target) with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# 32-bit C symbols carry a leading underscore, the entry point's too.
set(WINDOWS_SYMBOL_PREFIX "_")
set(WINDOWS_OBJDUMP i686-w64-mingw32-objdump)
# The compiler's default is the Pentium Pro (CMOV and the like); Windows 95 runs on an 80386,
# and so must the release. Tuning stays generic: the code is laid out for today's processors.
set(WINDOWS_PROGRAM_ARCH_OPTIONS -march=i386 -mtune=generic)
# -march reaches only our own objects. libgcc, which the programs link for 64-bit division
# (runsys's __udivdi3), comes with the toolchain built for its default processor, not for the
# 80386: it happens to be 386-clean, and only the checks guard that it stays so. The
# instruction check (ctest isa.runsys, isa.runvia) decodes libgcc's functions with ours, and the
# 486 runs (ctest 486.runsys, its inherited-table cases) execute __udivdi3 on an emulated 486.
