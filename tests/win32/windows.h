// The Win32 stand-in's declarations: the subset of the Windows API that the two programs
// call, written from what they use, so that their sources compile on the Linux host.
// tests/win32/stand_in.cpp defines these functions; tests/win32/stand_in.h scripts them.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define TRUE 1
#define FALSE 0

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef unsigned int UINT;
typedef unsigned int LCID;
typedef char CHAR;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef char *LPCH;
typedef const char *LPCSTR;
typedef DWORD *LPDWORD;
typedef BYTE *LPBYTE;
typedef std::size_t SIZE_T;
typedef struct HINSTANCE__ *HMODULE;

// Cast through intptr_t so that -1 widens to a pointer with every bit set, whatever the host's
// pointer width.
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
// These negative values wrap to DWORD: -10 becomes 0xFFFFFFF6. GetStdHandle maps the three of them
// to slots 0, 1 and 2 of the world's standard handles and refuses any other value.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
// The only time limit WaitForSingleObject accepts; any other ends the run.
#define INFINITE 0xFFFFFFFF
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define HEAP_ZERO_MEMORY 0x00000008
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003
#define NORM_IGNORECASE 0x00000001
// CompareStringA answers 1 when the first string sorts lower and 3 when it sorts higher, around
// this value.
#define CSTR_EQUAL 2
// CompareStringA refuses every other locale.
#define LOCALE_USER_DEFAULT 0x0400
#define MAX_DEFAULTCHAR 2
#define MAX_LEADBYTES 12
#define MAX_PATH 260

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// CreateProcessA refuses a record whose cb is not this structure's size. It checks the other
// fields one by one, because padding between them may hold anything.
typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  // A WORD, so GetStartupInfoA cuts a larger scripted size: 70000 becomes 4464.
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The world's default answer has MaxCharSize 1. With 2 or more, IsDBCSLeadByte refuses any code
// page but 932, 936, 949 and 950.
typedef struct _cpinfo {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES];
} CPINFO, *LPCPINFO;

LPSTR WINAPI GetCommandLineA(void);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
LPCH WINAPI GetEnvironmentStrings(void);
void WINAPI GetStartupInfoA(LPSTARTUPINFOA startup_info);
DWORD WINAPI GetVersion(void);

HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, void *overlapped);
DWORD WINAPI GetFileType(HANDLE file);
DWORD WINAPI GetFileAttributesA(LPCSTR path);
DWORD WINAPI GetLastError(void);

UINT WINAPI GetACP(void);
BOOL WINAPI GetCPInfo(UINT code_page, LPCPINFO info);
BOOL WINAPI IsDBCSLeadByte(BYTE byte);
int WINAPI CompareStringA(LCID locale, DWORD flags, LPCSTR first, int first_length, LPCSTR second,
                          int second_length);

BOOL WINAPI CreateProcessA(LPCSTR application_name, LPSTR command_line,
                           LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                           DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                           LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION process_information);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL WINAPI CloseHandle(HANDLE handle);
[[noreturn]] void WINAPI ExitProcess(UINT exit_code);
