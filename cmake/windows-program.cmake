# Flags for the freestanding Windows programs: no C runtime, no exceptions, no unwind
# tables, no start files; the program's own entry point; KERNEL32.dll as the only import.
# No C++ library either, so its headers stay off the include path: the C headers that
# windows.h brings in (the compiler's intrinsics, say) then find the platform's own C
# headers whole, not the freestanding C++ library's subset of them, whichever they are.
# WIN32_LEAN_AND_MEAN keeps windows.h to the core API: without the COM, RPC, shell and
# cryptography headers, which none of the programs uses, it is a fraction of the parse.
set(WINDOWS_PROGRAM_COMPILE_OPTIONS
    -DWIN32_LEAN_AND_MEAN -Os -ffreestanding -nostdinc++ -fno-builtin -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-threadsafe-statics -fno-ident
    -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror ${WINDOWS_PROGRAM_ARCH_OPTIONS})

# The release version for the programs' version information (runvia.rc, runsys.rc include
# release_version.h): the text as the release spells it, and the four numbers of the fixed
# part, major and minor then two zeros.
math(EXPR release_version_major "${PROJECT_VERSION_MAJOR}")
math(EXPR release_version_minor "${PROJECT_VERSION_MINOR}")
set(RELEASE_VERSION_DIR ${CMAKE_BINARY_DIR}/release_version)
file(CONFIGURE OUTPUT ${RELEASE_VERSION_DIR}/release_version.h CONTENT
     "#define RELEASE_VERSION_TEXT \"${PROJECT_VERSION}\"
#define RELEASE_VERSION_NUMBERS ${release_version_major}, ${release_version_minor}, 0, 0
")

# windows.h, precompiled once for all the programs' objects: even lean, its parse was most of
# each object's time, the 64-bit one's the more, as it brings in all of the compiler's
# intrinsics headers. Each object library uses this one's precompiled header (REUSE_FROM),
# which is valid as they are all compiled with the same flags; with -Werror, GCC's warning
# that a precompiled header cannot be used stops the build.
add_library(windows_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/windows-pch.cpp)
target_compile_options(windows_pch PRIVATE ${WINDOWS_PROGRAM_COMPILE_OPTIONS})
target_precompile_headers(windows_pch PRIVATE <windows.h>)

# add_windows_program(NAME ENTRY SOURCES...): a console program whose entry point is ENTRY.
# The objects are linked twice: NAME, stripped, is what ships; NAME-unstripped, the same
# objects linked the same way but keeping the COFF symbol table, tells the instruction check
# where each function and each piece of data in the code section lies.
function(add_windows_program name entry)
  add_windows_objects(${name}-objects ${ARGN})
  link_windows_program(${name} ${entry} $<TARGET_OBJECTS:${name}-objects>)
  target_link_options(${name} PRIVATE -s)
  link_windows_program(${name}-unstripped ${entry} $<TARGET_OBJECTS:${name}-objects>)
endfunction()

# add_windows_objects(NAME SOURCES...): an object library of sources compiled as the programs'.
function(add_windows_objects name)
  add_library(${name} OBJECT ${ARGN})
  set(resources ${ARGN})
  list(FILTER resources INCLUDE REGEX "\\.rc$")
  set_source_files_properties(${resources} PROPERTIES
      INCLUDE_DIRECTORIES ${RELEASE_VERSION_DIR}
      OBJECT_DEPENDS ${RELEASE_VERSION_DIR}/release_version.h)
  target_compile_options(${name} PRIVATE ${WINDOWS_PROGRAM_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM windows_pch)
endfunction()

# link_windows_program(NAME ENTRY OBJECTS...): the program NAME linked as the programs are,
# from objects compiled by add_windows_objects.
function(link_windows_program name entry)
  add_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE
      -nostdlib -nostartfiles
      -Wl,--entry=${WINDOWS_SYMBOL_PREFIX}${entry}
      -Wl,--subsystem,console -Wl,--gc-sections -Wl,--no-insert-timestamp)
  target_link_libraries(${name} PRIVATE kernel32 gcc)
endfunction()
