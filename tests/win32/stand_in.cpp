// The stand-in's definitions of the Win32 functions the programs call.
#include "stand_in.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace stand_in {

static World *current = new World;
// Live blocks and their sizes; never destroyed, so that blocks the programs keep to the
// end stay reachable for the leak checker. A program holds a handful at a time: a list
// does, and keeps its memory from one scenario to the next.
struct LiveBlock {
  void *start;
  std::size_t size;
};
static std::vector<LiveBlock> &live = *new std::vector<LiveBlock>;
static HANDLE const heap_handle = (HANDLE)0x7000;
static std::intptr_t next_process_handle = 0x1000;
// The child handles CreateProcessA gave out and that are not closed yet, each with the
// application it was created from (empty for a thread handle).
static std::map<HANDLE, std::string> &open_children = *new std::map<HANDLE, std::string>;

World &world() { return *current; }

void reset() {
  for (const LiveBlock &block : live)
    std::free(block.start);
  live.clear();
  open_children.clear();
  delete current;
  current = new World;
}

void set_environment(const std::vector<std::string> &entries) {
  std::string block;
  for (const std::string &entry : entries)
    block += entry + std::string("\0", 1);
  block += std::string("\0", 1);
  if (entries.empty())
    block += std::string("\0", 1);
  world().environment = block;
}

void fail_call(int n, const std::string &function) {
  world().fail_call = n;
  world().fail_function = function;
  world().failable_calls = 0;
  world().failable_names.clear();
  world().failed.clear();
}

std::string written_to(int standard_handle) {
  return world().written[world().std_handles[standard_handle]];
}

static void record(const char *name) {
  if (world().keep_calls)
    world().calls.push_back(name);
}

// A call the stand-in cannot answer as Windows would: a flag, an argument value or a
// handle it does not model. Windows may behave quite otherwise there (raise an exception,
// hang, start a child elsewhere), so the test must not pass on the stand-in's answer.
[[noreturn]] static void refuse(const char *function, const std::string &what) {
  std::fprintf(stderr, "Win32 stand-in: %s does not model %s\n", function, what.c_str());
  std::abort();
}

static std::string hex(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jX", (std::uintmax_t)value);
  return text;
}

static std::vector<LiveBlock>::iterator live_block(const void *start) {
  return std::find_if(live.begin(), live.end(),
                      [start](const LiveBlock &block) { return block.start == start; });
}

static bool allocation_fails() { return ++world().allocations == world().fail_allocation; }

// Counts a call that Windows can fail and tells whether the failure switch fails this one;
// if so, it sets the last error: the test's code, else the function's usual_error (0: the
// function leaves the last error alone).
static bool call_fails(const char *function, DWORD usual_error) {
  World &w = world();
  if (!w.fail_function.empty() && w.fail_function != function)
    return false;
  w.failable_calls++;
  if (w.keep_calls)
    w.failable_names.push_back(function);
  if (w.failable_calls != w.fail_call)
    return false;
  w.failed = function;
  if (w.fail_error != 0 || usual_error != 0)
    w.last_error = w.fail_error != 0 ? w.fail_error : usual_error;
  return true;
}

// Usual last errors of failing calls.
enum : DWORD {
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_NO_DATA = 232, // a pipe being closed
};

// The double-byte code pages whose lead bytes the stand-in knows.
static bool lead_bytes_known(UINT code_page) {
  return code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950;
}

static bool is_lead_byte(UINT code_page, BYTE byte) {
  if (code_page == 932)
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  return lead_bytes_known(code_page) && byte >= 0x81 && byte <= 0xFE;
}

} // namespace stand_in

using namespace stand_in;

LPSTR WINAPI GetCommandLineA(void) {
  record("GetCommandLineA");
  return world().command_line.data();
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
  record("GetModuleFileNameA");
  if (module != nullptr)
    refuse("GetModuleFileNameA", "a module handle " + hex((std::uintptr_t)module));
  if (file_name == nullptr && size != 0)
    refuse("GetModuleFileNameA", "no buffer");
  if (call_fails("GetModuleFileNameA", ERROR_NOT_ENOUGH_MEMORY))
    return 0;
  const std::string &path = world().module_path;
  // Like older systems: a path that does not fit is cut to size and left without a NUL.
  DWORD length = path.size() < size ? (DWORD)path.size() : size;
  if (length != 0)
    std::memcpy(file_name, path.data(), length);
  if (length < size)
    file_name[length] = '\0';
  return length;
}

LPCH WINAPI GetEnvironmentStrings(void) {
  record("GetEnvironmentStrings");
  if (call_fails("GetEnvironmentStrings", ERROR_NOT_ENOUGH_MEMORY))
    return nullptr;
  return world().environment.data();
}

void WINAPI GetStartupInfoA(LPSTARTUPINFOA startup_info) {
  record("GetStartupInfoA");
  if (startup_info == nullptr)
    refuse("GetStartupInfoA", "no record");
  std::memset(startup_info, 0, sizeof *startup_info);
  startup_info->cb = sizeof *startup_info;
  std::vector<unsigned char> &table = world().startup_reserved;
  unsigned size = world().startup_reserved_size ? world().startup_reserved_size : table.size();
  startup_info->cbReserved2 = (WORD)size;
  startup_info->lpReserved2 =
      world().startup_reserved_null || (table.empty() && size == 0) ? nullptr : table.data();
}

DWORD WINAPI GetVersion(void) {
  record("GetVersion");
  return world().version;
}

HANDLE WINAPI GetProcessHeap(void) { return heap_handle; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  record("HeapAlloc");
  if (heap != heap_handle)
    refuse("HeapAlloc", "the heap " + hex((std::uintptr_t)heap));
  // With HEAP_GENERATE_EXCEPTIONS a failure raises an exception instead of giving null;
  // no flag but HEAP_ZERO_MEMORY is modelled.
  if ((flags & ~(DWORD)HEAP_ZERO_MEMORY) != 0)
    refuse("HeapAlloc", "flags " + hex(flags));
  world().allocation_sizes.push_back(bytes);
  // HeapAlloc leaves the last error alone; both counts go on whichever fails.
  bool fails = allocation_fails();
  if (call_fails("HeapAlloc", 0) || fails)
    return nullptr;
  void *block = std::malloc(bytes ? bytes : 1);
  if (flags & HEAP_ZERO_MEMORY)
    std::memset(block, 0, bytes);
  else
    std::memset(block, 0xA5, bytes); // garbage, so that reliance on zeroing shows
  live.push_back({block, bytes});
  world().live_blocks++;
  return block;
}

LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes) {
  record("HeapReAlloc");
  if (heap != heap_handle)
    refuse("HeapReAlloc", "the heap " + hex((std::uintptr_t)heap));
  if (flags != 0)
    refuse("HeapReAlloc", "flags " + hex(flags));
  auto old = live_block(memory);
  if (old == live.end())
    refuse("HeapReAlloc",
           "a block it did not give out or has freed: " + hex((std::uintptr_t)memory));
  bool fails = allocation_fails();
  if (call_fails("HeapReAlloc", 0) || fails)
    return nullptr; // the block stays as it was
  // Always move, so that stale pointers into the old block show up under the sanitizers.
  void *block = std::malloc(bytes ? bytes : 1);
  std::memset(block, 0xA5, bytes);
  std::memcpy(block, memory, std::min(bytes, old->size));
  std::free(memory);
  *old = {block, bytes};
  return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  record("HeapFree");
  if (heap != heap_handle)
    refuse("HeapFree", "the heap " + hex((std::uintptr_t)heap));
  if (flags != 0)
    refuse("HeapFree", "flags " + hex(flags));
  auto found = live_block(memory);
  if (found == live.end())
    refuse("HeapFree", "a block it did not give out or has freed: " + hex((std::uintptr_t)memory));
  if (call_fails("HeapFree", ERROR_INVALID_PARAMETER))
    return FALSE; // the block stays live
  live.erase(found);
  std::free(memory);
  world().live_blocks--;
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
  record("GetStdHandle");
  if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE)
    refuse("GetStdHandle", "the value " + hex(which));
  if (call_fails("GetStdHandle", ERROR_INVALID_HANDLE))
    return INVALID_HANDLE_VALUE;
  if (which == STD_INPUT_HANDLE)
    return world().std_handles[0];
  if (which == STD_OUTPUT_HANDLE)
    return world().std_handles[1];
  return world().std_handles[2];
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, void *overlapped) {
  record("WriteFile");
  if (overlapped != nullptr)
    refuse("WriteFile", "an OVERLAPPED record");
  // Without an OVERLAPPED record the count written must have somewhere to go.
  if (written == nullptr)
    refuse("WriteFile", "no place for the count written");
  if (bytes == nullptr && count != 0)
    refuse("WriteFile", "no bytes");
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    world().last_error = ERROR_INVALID_HANDLE;
    *written = 0;
    return FALSE;
  }
  if (call_fails("WriteFile", ERROR_NO_DATA)) {
    // A short write keeps the first half of the bytes and reports success.
    *written = world().short_write ? count / 2 : 0;
    world().written[file].append((const char *)bytes, *written);
    return world().short_write;
  }
  world().written[file].append((const char *)bytes, count);
  *written = count;
  return TRUE;
}

DWORD WINAPI GetFileType(HANDLE file) {
  record("GetFileType");
  if (call_fails("GetFileType", ERROR_INVALID_HANDLE))
    return FILE_TYPE_UNKNOWN;
  auto found = world().file_types.find(file);
  return found == world().file_types.end() ? FILE_TYPE_UNKNOWN : found->second;
}

DWORD WINAPI GetFileAttributesA(LPCSTR path) {
  record("GetFileAttributesA");
  if (path == nullptr)
    refuse("GetFileAttributesA", "no path");
  world().attribute_queries.emplace_back(path);
  const std::string &asked = world().attribute_queries.back(); // the one copy of the path
  if (call_fails("GetFileAttributesA", ERROR_ACCESS_DENIED))
    return INVALID_FILE_ATTRIBUTES;
  auto found = world().files.find(asked);
  if (found != world().files.end())
    return found->second;
  auto error = world().file_errors.find(asked);
  world().last_error = error == world().file_errors.end() ? 2 : error->second;
  return INVALID_FILE_ATTRIBUTES;
}

DWORD WINAPI GetLastError(void) {
  record("GetLastError");
  return world().last_error;
}

UINT WINAPI GetACP(void) {
  record("GetACP");
  return world().code_page;
}

BOOL WINAPI GetCPInfo(UINT code_page, LPCPINFO info) {
  record("GetCPInfo");
  if (info == nullptr)
    refuse("GetCPInfo", "no record");
  if (code_page != world().code_page) {
    world().last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (call_fails("GetCPInfo", ERROR_INVALID_PARAMETER))
    return FALSE;
  *info = world().cp_info;
  return TRUE;
}

BOOL WINAPI IsDBCSLeadByte(BYTE byte) {
  record("IsDBCSLeadByte");
  UINT code_page = world().code_page;
  if (!lead_bytes_known(code_page) && world().cp_info.MaxCharSize >= 2)
    refuse("IsDBCSLeadByte", "the double-byte code page " + std::to_string(code_page));
  return is_lead_byte(code_page, byte);
}

int WINAPI CompareStringA(LCID locale, DWORD flags, LPCSTR first, int first_length, LPCSTR second,
                          int second_length) {
  record("CompareStringA");
  // Letter case is folded for ASCII letters only, as the user's locale does for them; the
  // other locales, flags and negative lengths but -1 are not modelled.
  if (locale != LOCALE_USER_DEFAULT)
    refuse("CompareStringA", "the locale " + hex(locale));
  if ((flags & ~(DWORD)NORM_IGNORECASE) != 0)
    refuse("CompareStringA", "flags " + hex(flags));
  if (first == nullptr || second == nullptr)
    refuse("CompareStringA", "no string");
  if (first_length < -1 || second_length < -1)
    refuse("CompareStringA", "a negative length other than -1");
  if (call_fails("CompareStringA", ERROR_INVALID_PARAMETER))
    return 0;
  if (first_length < 0)
    first_length = (int)std::strlen(first);
  if (second_length < 0)
    second_length = (int)std::strlen(second);
  for (int i = 0; i < first_length && i < second_length; i++) {
    unsigned char a = (unsigned char)first[i], b = (unsigned char)second[i];
    if (flags & NORM_IGNORECASE) {
      if (a >= 'a' && a <= 'z')
        a -= 32;
      if (b >= 'a' && b <= 'z')
        b -= 32;
    }
    if (a != b)
      return a < b ? 1 : 3;
  }
  if (first_length != second_length)
    return first_length < second_length ? 1 : 3;
  return CSTR_EQUAL;
}

BOOL WINAPI CreateProcessA(LPCSTR application_name, LPSTR command_line,
                           LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                           DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                           LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION process_information) {
  record("CreateProcessA");
  // The stand-in starts the named file itself, in this console, with this environment and
  // current directory, and with standard handles the system's ordinary way; a child is
  // never left suspended.
  if (application_name == nullptr)
    refuse("CreateProcessA", "no application name");
  if (creation_flags != 0)
    refuse("CreateProcessA", "creation flags " + hex(creation_flags));
  if (environment != nullptr)
    refuse("CreateProcessA", "an environment block");
  if (current_directory != nullptr)
    refuse("CreateProcessA", "a current directory");
  if (startup_info == nullptr || process_information == nullptr)
    refuse("CreateProcessA", "no start-up record or no PROCESS_INFORMATION");
  if (startup_info->cb != sizeof(STARTUPINFOA))
    refuse("CreateProcessA", "a start-up record of size " + std::to_string(startup_info->cb));
  if (startup_info->dwFlags != 0)
    refuse("CreateProcessA", "start-up flags " + hex(startup_info->dwFlags));
  if (startup_info->cbReserved2 != 0 && startup_info->lpReserved2 == nullptr)
    refuse("CreateProcessA", "cbReserved2 without lpReserved2");
  ProcessCall call;
  call.application = application_name;
  call.command_line = command_line ? command_line : "<null>";
  call.inherit_handles = inherit_handles != FALSE;
  call.creation_flags = creation_flags;
  call.environment_null = environment == nullptr;
  call.directory_null = current_directory == nullptr;
  call.has_attributes = process_attributes != nullptr;
  call.same_attributes = process_attributes == thread_attributes;
  call.attributes_length = process_attributes ? process_attributes->nLength : 0;
  call.attributes_inherit = process_attributes && process_attributes->bInheritHandle;
  call.attributes_no_descriptor =
      process_attributes && process_attributes->lpSecurityDescriptor == nullptr;
  call.startup_cb = startup_info->cb;
  call.startup_flags = startup_info->dwFlags;
  call.show_window = startup_info->wShowWindow;
  if (startup_info->lpReserved2)
    call.reserved2.assign(startup_info->lpReserved2,
                          startup_info->lpReserved2 + startup_info->cbReserved2);
  // Field by field: the structure's padding may hold anything. dwFlags is refused above.
  const STARTUPINFOA &s = *startup_info;
  call.startup_otherwise_zero =
      s.lpReserved == nullptr && s.lpDesktop == nullptr && s.lpTitle == nullptr &&
      (s.dwX | s.dwY | s.dwXSize | s.dwYSize | s.dwXCountChars | s.dwYCountChars |
       s.dwFillAttribute) == 0 &&
      s.hStdInput == nullptr && s.hStdOutput == nullptr && s.hStdError == nullptr;
  call.live_blocks = world().live_blocks;
  auto block = live_block(command_line);
  call.command_line_block = block == live.end() ? 0 : block->size;
  world().process_calls.push_back(call);

  if (call_fails("CreateProcessA", ERROR_NOT_ENOUGH_MEMORY))
    return FALSE;
  ProcessAnswer answer = world().processes[call.application];
  if (answer.error != 0) {
    world().last_error = answer.error;
    return FALSE;
  }
  process_information->hProcess = (HANDLE)next_process_handle++;
  process_information->hThread = (HANDLE)next_process_handle++;
  process_information->dwProcessId = 100;
  process_information->dwThreadId = 101;
  open_children[process_information->hProcess] = call.application;
  open_children[process_information->hThread] = "";
  world().process_calls.back().process = process_information->hProcess;
  world().process_calls.back().thread = process_information->hThread;
  if (world().keep_calls)
    world().calls.push_back("child:" + std::to_string(answer.exit_code));
  return TRUE;
}

// The open child process of this handle, refused for any other handle.
static const std::string &open_process(const char *function, HANDLE handle) {
  auto found = open_children.find(handle);
  if (found == open_children.end() || found->second.empty())
    refuse(function, "the handle " + hex((std::uintptr_t)handle) + " (no open child process)");
  return found->second;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  record("WaitForSingleObject");
  open_process("WaitForSingleObject", handle);
  world().waited.push_back(handle);
  // A time limit would let a running child go on alone.
  if (milliseconds != INFINITE)
    refuse("WaitForSingleObject", "a time limit of " + std::to_string(milliseconds) + " ms");
  return call_fails("WaitForSingleObject", ERROR_INVALID_HANDLE) ? WAIT_FAILED : 0;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  record("GetExitCodeProcess");
  const std::string &application = open_process("GetExitCodeProcess", process);
  if (exit_code == nullptr)
    refuse("GetExitCodeProcess", "no place for the exit code");
  world().exit_code_asked.push_back(process);
  if (call_fails("GetExitCodeProcess", ERROR_INVALID_HANDLE)) {
    *exit_code = 0x5EC0DE; // anything but the child's code: no caller may read it
    return FALSE;
  }
  *exit_code = world().processes[application].exit_code;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  record("CloseHandle");
  // Only child handles are ever closed; closing one twice, or any other handle (a standard
  // handle the program still uses), is a fault.
  if (open_children.count(handle) == 0)
    refuse("CloseHandle", "the handle " + hex((std::uintptr_t)handle) + " (no open child handle)");
  world().closed.push_back(handle);
  if (call_fails("CloseHandle", ERROR_INVALID_HANDLE))
    return FALSE; // the handle stays open
  open_children.erase(handle);
  return TRUE;
}

void WINAPI ExitProcess(UINT exit_code) {
  record("ExitProcess");
  throw Exited{exit_code};
}
