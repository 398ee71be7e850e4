// The Win32 stand-in: a scripted world for the programs' sources on the Linux host.
// A test fills world() with what the system is to report, runs code, and then reads
// the calls recorded there. reset() starts a new, empty world. A call with a flag, an
// argument value or a handle the stand-in does not model ends the test run with a message
// on standard error (abort): Windows may answer it quite otherwise.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace stand_in {

// ExitProcess ends a scenario by throwing this; run_to_exit() catches it.
struct Exited {
  unsigned status;
};

// What CreateProcessA was given, copied at the moment of the call.
struct ProcessCall {
  std::string application;  // lpApplicationName ("<null>" when null)
  std::string command_line; // lpCommandLine
  bool inherit_handles;
  DWORD creation_flags;
  bool environment_null;
  bool directory_null;
  bool has_attributes; // process and thread attributes given
  DWORD attributes_length;
  bool attributes_inherit;
  bool same_attributes;          // one record serves as both
  bool attributes_no_descriptor; // lpSecurityDescriptor null
  DWORD startup_cb;
  DWORD startup_flags;
  WORD show_window;
  std::vector<unsigned char> reserved2; // the lpReserved2 bytes, cbReserved2 long
  bool startup_otherwise_zero;          // every other field of the record is 0
  int live_blocks;                      // heap blocks live during the call
  // Size of the heap block that lpCommandLine starts; 0 when it starts none.
  std::size_t command_line_block = 0;
  // The handles handed back; null when creation failed.
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
};

// How the system answers CreateProcessA for one application name.
struct ProcessAnswer {
  DWORD error = 0;     // non-zero: creation fails with this code
  DWORD exit_code = 0; // otherwise the child ends with this code
};

struct World {
  std::string command_line = "prog";
  std::string module_path = "C:\\TOOLS\\prog.exe";
  // Attributes of each existing path, and error codes of paths that fail in another
  // way than "not found"; every other path fails with ERROR_FILE_NOT_FOUND.
  std::map<std::string, DWORD> files;
  std::map<std::string, DWORD> file_errors;
  std::map<std::string, ProcessAnswer> processes;
  // Environment block: entries "NAME=value", each ending in NUL, a final NUL.
  std::string environment = std::string("\0", 1);
  DWORD version = 0x0A280105; // an NT-family version; set bit 31 for the 95 family
  UINT code_page = 1252;
  // GetCPInfo's answer for code pages that have no built-in table.
  CPINFO cp_info = {1, {'?', 0}, {0}};
  // Standard handles and their file types; written bytes are kept per handle.
  HANDLE std_handles[3] = {(HANDLE)0x10, (HANDLE)0x14, (HANDLE)0x18};
  std::map<HANDLE, DWORD> file_types = {{(HANDLE)0x10, FILE_TYPE_CHAR},
                                        {(HANDLE)0x14, FILE_TYPE_CHAR},
                                        {(HANDLE)0x18, FILE_TYPE_CHAR}};
  std::map<HANDLE, std::string> written;
  // The start-up record's inherited handle table as the parent passed it.
  std::vector<unsigned char> startup_reserved;
  bool startup_reserved_null = false; // lpReserved2 null with cbReserved2 set
  unsigned startup_reserved_size = 0; // cbReserved2 when it differs from the bytes

  // The failure switch: call fail_call (1-based; 0: none) of the calls that Windows can fail
  // fails, the way Windows fails that function: its failure value, and fail_error (or, when
  // 0, the function's usual code) as the last error. The calls are counted over every such
  // function, or over fail_function's calls alone when it is named. A failing WriteFile
  // reports failure, or with short_write success after half of its bytes. Calls that cannot
  // fail (GetCommandLineA, GetVersion, GetProcessHeap, GetStartupInfoA, GetLastError, GetACP,
  // IsDBCSLeadByte, ExitProcess) are not counted.
  int fail_call = 0;
  std::string fail_function;
  DWORD fail_error = 0;
  bool short_write = false;
  int failable_calls = 0;                  // counted so far
  std::vector<std::string> failable_names; // each counted call by name, in order
  std::string failed;                      // the call that was made to fail, once it has

  // Allocations are counted apart as well, HeapAlloc and HeapReAlloc as one series.
  int fail_allocation = 0; // the Nth allocation (1-based) fails; 0: none fails
  int allocations = 0;
  std::vector<std::size_t> allocation_sizes; // bytes asked of HeapAlloc, in order
  int live_blocks = 0;
  DWORD last_error = 0;
  std::vector<std::string> attribute_queries; // GetFileAttributesA paths, in order
  std::vector<ProcessCall> process_calls;
  std::vector<HANDLE> closed;          // CloseHandle's handles, in order, a close that failed too
  std::vector<HANDLE> waited;          // WaitForSingleObject handles, in order
  std::vector<HANDLE> exit_code_asked; // GetExitCodeProcess handles, in order
  std::vector<std::string> calls;      // every stand-in call by name, in order
  // Whether calls are kept: a fuzz target reads none of them, and a string for each call
  // would cost it more than the calls themselves.
  bool keep_calls = true;
};

World &world();
void reset();

// Sets the environment block from entries "NAME=value".
void set_environment(const std::vector<std::string> &entries);
// The bytes written so far to a standard handle (0, 1 or 2 as slots of world().std_handles).
std::string written_to(int standard_handle);
// Makes call n from now on of function (of every function that can fail, when function is
// empty) fail; the count starts anew.
void fail_call(int n, const std::string &function = "");
// Runs code until ExitProcess and returns the status; fails the test if code returns.
template <typename Code> unsigned run_to_exit(Code code) {
  try {
    code();
  } catch (const Exited &exit) {
    return exit.status;
  }
  throw std::string("ExitProcess was not called");
}

} // namespace stand_in
