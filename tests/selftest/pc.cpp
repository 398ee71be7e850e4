/*
 * Gathers facts about the running machine into a Pc and writes them as report lines. pc_read fills
 * in the program's folder, the system and Windows folders, both code pages, the Windows family,
 * and whether C:\COMMAND.COM and the system folder's cmd.exe exist. pc_describe uses nt_family and
 * the code pages, so pc_read must run first.
 */
#include "pc.h"

// 0xFFFFFFFF is INVALID_FILE_ATTRIBUTES, which is what a path that cannot be found returns.
static bool exists(const char *path) { return GetFileAttributesA(path) != 0xFFFFFFFF; }

// path's folder part, without the backslash before the name.
static void folder_of(char *path) {
  size_t end = text_length(path);
  while (end > 0 && path[end - 1] != '\\')
    end--;
  // "C:\tools\selftest.exe" becomes "C:\tools"; a path with no backslash becomes "".
  path[end > 0 ? end - 1 : 0] = '\0';
}

void pc_read(Pc *pc) {
  DWORD length = GetModuleFileNameA(nullptr, pc->folder, MAX_PATH);
  // A result of MAX_PATH means the name was cut short, and a result of 0 means failure; either way
  // the folder is left empty.
  pc->folder[length < MAX_PATH ? length : 0] = '\0';
  folder_of(pc->folder);
  GetSystemDirectoryA(pc->system_folder, MAX_PATH);
  GetWindowsDirectoryA(pc->windows_folder, MAX_PATH);
  pc->ansi_code_page = GetACP();
  pc->oem_code_page = GetOEMCP();
  CPINFO info = {};
  // A MaxCharSize of 1 means no character takes two bytes; a failed GetCPInfo counts as not
  // single-byte.
  pc->single_byte_code_page = GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 1;
  // GetVersion sets its high bit on the Windows 95 family.
  pc->nt_family = (GetVersion() & 0x80000000) == 0;
  pc->interpreter_exists = exists("C:\\COMMAND.COM");
  Bytes cmd = {};
  bytes_text(&cmd, pc->system_folder);
  bytes_text(&cmd, "\\cmd.exe");
  pc->cmd_exists = exists(cmd.data);
}

// Whether this process runs in WOW64, asked where the function exists: Windows 95 and the
// first releases of NT have no IsWow64Process.
static bool in_wow64() {
  typedef BOOL(WINAPI * IsWow64Function)(HANDLE, BOOL *);
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
  IsWow64Function is_wow64 =
      kernel32 == nullptr ? nullptr
                          : (IsWow64Function)(void (*)())GetProcAddress(kernel32, "IsWow64Process");
  BOOL wow64 = FALSE;
  return is_wow64 != nullptr && is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

void pc_describe(const Pc *pc, Bytes *text) {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  bytes_text(text, "Windows ");
  bytes_decimal(text, version.dwMajorVersion);
  bytes_text(text, ".");
  bytes_decimal(text, version.dwMinorVersion);
  bytes_text(text, " build ");
  // The Windows 95 family keeps the major and minor version in the build number's high word.
  bytes_decimal(text, pc->nt_family ? version.dwBuildNumber : version.dwBuildNumber & 0xFFFF);
  if (version.szCSDVersion[0] != '\0') {
    bytes_text(text, " ");
    bytes_text(text, version.szCSDVersion);
  }
  bytes_text(text, pc->nt_family ? ", the Windows NT family" : ", the Windows 95 family");
  // A 64-bit build runs only on 64-bit Windows, while a 32-bit build asks WOW64 which kind of
  // Windows it runs on.
  if (sizeof(void *) == 8)
    bytes_text(text, ", 64-bit Windows, 64-bit self-test\r\n");
  else if (in_wow64())
    bytes_text(text, ", 64-bit Windows, 32-bit self-test\r\n");
  else
    bytes_text(text, ", 32-bit Windows, 32-bit self-test\r\n");
  bytes_text(text, "ANSI code page ");
  bytes_decimal(text, pc->ansi_code_page);
  bytes_text(text, ", OEM code page ");
  bytes_decimal(text, pc->oem_code_page);
  bytes_text(text, "\r\n");
}
