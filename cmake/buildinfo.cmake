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

# debian_packages(VARIABLE FILE [VARIABLE FILE...]): sets each VARIABLE to
# " [Debian PACKAGE VERSION]" when a Debian package installed its FILE, else to nothing.
# One dpkg-query -S for all the files, as each call reads the whole package database.
function(debian_packages)
  set(files)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs variable file)
    set(${variable} "" PARENT_SCOPE)
    if(file)
      get_filename_component(file_${variable} "${file}" REALPATH)
      list(APPEND files "${file_${variable}}")
    endif()
  endwhile()
  # "PACKAGE: FILE" for each file found, in no particular order.
  execute_process(COMMAND dpkg-query -S ${files} OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(line IN LISTS owners)
    if(NOT line MATCHES "^([^ ]+): (/.*)$")
      continue()
    endif()
    set(owner ${CMAKE_MATCH_1})
    set(owned ${CMAKE_MATCH_2})
    set(pairs ${ARGN})
    while(pairs)
      list(POP_FRONT pairs variable file)
      if("${file_${variable}}" STREQUAL owned)
        execute_process(COMMAND dpkg-query -W -f=\${Version} ${owner}
                        OUTPUT_VARIABLE version ERROR_QUIET)
        set(${variable} " [Debian ${owner} ${version}]" PARENT_SCOPE)
      endif()
    endwhile()
  endforeach()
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

# Each tool's own version line.
first_line(compiler ${BUILDINFO_COMPILER} --version)
first_line(binutils ${BUILDINFO_LINKER} --version)
first_line(strip ${BUILDINFO_STRIP_NONDETERMINISM} --version)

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
  set(headers "mingw-w64 ${version}")
endif()

# And the Debian package of each.
debian_packages(compiler_package "${BUILDINFO_COMPILER}" binutils_package "${BUILDINFO_LINKER}"
                strip_package "${BUILDINFO_STRIP_NONDETERMINISM}" headers_package "${header}")
string(APPEND compiler "${compiler_package}")
string(APPEND binutils "${binutils_package}")
string(APPEND strip "${strip_package}")
string(APPEND headers "${headers_package}")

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
