# Run at install time (and so by CPack for the package): writes BUILDINFO.txt, which names
# the commit and the tools that made the programs, so that anyone can build the same bytes
# again. Expects BUILDINFO_SOURCE_DIR, BUILDINFO_FOLDER (where under the install prefix),
# BUILDINFO_TITLE, BUILDINFO_PRESET, BUILDINFO_COMPILER, BUILDINFO_LINKER,
# BUILDINFO_STRIP_NONDETERMINISM and BUILDINFO_BINARY_DIR (set by cmake/package.cmake).

function(first_line output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_QUIET)
  string(REGEX REPLACE "\n.*" "" text "${text}")
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# " [Debian PACKAGE VERSION]" for a file that a Debian package installed, else nothing.
function(debian_package output file)
  set(${output} "" PARENT_SCOPE)
  get_filename_component(file "${file}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE owner ERROR_QUIET
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    return()
  endif()
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  execute_process(COMMAND dpkg-query -W -f=\${Version} "${owner}" OUTPUT_VARIABLE version
                  ERROR_QUIET)
  set(${output} " [Debian ${owner} ${version}]" PARENT_SCOPE)
endfunction()

# tool_line(OUTPUT FILE COMMAND...): the tool's own version line and its Debian package.
function(tool_line output file)
  first_line(version ${ARGN})
  debian_package(package "${file}")
  set(${output} "${version}${package}" PARENT_SCOPE)
endfunction()

# The commit, when the sources are a git checkout of their own (not a folder inside some
# other repository), and whether tracked files differ from it. Files git does not track
# are not part of the sources and do not count.
set(commit "unknown (built without git)")
execute_process(COMMAND git -C ${BUILDINFO_SOURCE_DIR} rev-parse --show-toplevel
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE status)
file(REAL_PATH "${BUILDINFO_SOURCE_DIR}" source_dir)
if(status EQUAL 0)
  file(REAL_PATH "${top}" top)
endif()
if(status EQUAL 0 AND top STREQUAL source_dir)
  execute_process(COMMAND git -C ${BUILDINFO_SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE status)
endif()
if(status EQUAL 0 AND top STREQUAL source_dir)
  set(commit ${head})
  execute_process(COMMAND git -C ${BUILDINFO_SOURCE_DIR} status --porcelain
                          --untracked-files=no
                  OUTPUT_VARIABLE changes)
  if(changes)
    string(APPEND commit " with uncommitted changes")
  endif()
endif()

tool_line(compiler ${BUILDINFO_COMPILER} ${BUILDINFO_COMPILER} --version)
tool_line(binutils ${BUILDINFO_LINKER} ${BUILDINFO_LINKER} --version)
tool_line(strip ${BUILDINFO_STRIP_NONDETERMINISM} ${BUILDINFO_STRIP_NONDETERMINISM} --version)

# The Windows headers' version, read from the header that the compiler finds.
set(probe ${BUILDINFO_BINARY_DIR}/buildinfo-headers.c)
file(WRITE ${probe} "#include <_mingw_mac.h>\n")
execute_process(COMMAND ${BUILDINFO_COMPILER} -E -x c ${probe} OUTPUT_VARIABLE expanded)
file(REMOVE ${probe})
set(headers "unknown")
if(expanded MATCHES "# [0-9]+ \"([^\"]*_mingw_mac.h)\"")
  set(header ${CMAKE_MATCH_1})
  set(version "")
  foreach(part MAJOR MINOR BUGFIX)
    file(STRINGS ${header} define REGEX "^#define __MINGW64_VERSION_${part}[ \t]")
    string(REGEX REPLACE ".*[ \t]([0-9]+).*" "\\1" number "${define}")
    list(APPEND version ${number})
  endforeach()
  list(JOIN version "." version)
  debian_package(package ${header})
  set(headers "mingw-w64 ${version}${package}")
endif()

set(system "unknown")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release pretty REGEX "^PRETTY_NAME=")
  string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" system "${pretty}")
endif()

# CR LF, as the guides: Notepad on older Windows wants it.
string(CONCAT text
  "${BUILDINFO_TITLE}\n"
  "\n"
  "Commit:               ${commit}\n"
  "Compiler:             ${compiler}\n"
  "Binutils:             ${binutils}\n"
  "Windows headers:      ${headers}\n"
  "strip-nondeterminism: ${strip}\n"
  "Built on:             ${system}\n"
  "\n"
  "The same commit built with the same versions of these tools gives the same bytes:\n"
  "  cmake --preset ${BUILDINFO_PRESET}\n"
  "  cmake --build --preset ${BUILDINFO_PRESET} --target package\n")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${BUILDINFO_FOLDER}/BUILDINFO.txt" "${text}")
