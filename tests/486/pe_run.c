// pe_run CASE PROGRAM: runs a 32-bit Windows console program on i386 Linux with a KERNEL32 of
// its own, answering from a plain-text case description and writing a plain-text record of
// what the program did. It is itself built for the 80386 and links nothing (no C library: the
// distribution's i386 libraries are built for the Pentium Pro), so that it runs where the
// programs must run, on an emulated 486 (qemu-i386 -cpu 486).
//
// Built with clang --target=i386-linux-gnu -march=i386 -static -nostdlib -ffreestanding.
//
// The program's image is mapped at its image base (no relocation), its sections copied in,
// and its imports, all from KERNEL32.dll, resolved by name to the functions below (stdcall,
// as on Windows); then its entry point is called. It ends by calling ExitProcess.
//
// Case description: one setting a line, a name, one blank, the value up to the end of the
// line. In values, \xHH stands for the byte HH (two hex digits); every other byte, a lone
// backslash included, stands for itself. Numbers are decimal or 0x-hexadecimal.
//   command-line TEXT     what GetCommandLineA gives (default: prog)
//   module-path TEXT      what GetModuleFileNameA gives (default: C:\TOOLS\prog.exe)
//   environment NAME=VAL  one entry of GetEnvironmentStrings' block; repeated, in order
//   code-page 932|1252    the ANSI code page (default 1252)
//   version 95|nt         GetVersion: Windows 95 (0xC3B60004) or an NT one (0x0A280105,
//                         the default)
//   file PATH             GetFileAttributesA finds PATH (letter case ignored); repeated.
//                         Every other path fails with ERROR_FILE_NOT_FOUND.
//   startup-table HEX     lpReserved2 of GetStartupInfoA, its bytes as hex pairs (blanks
//                         allowed); cbReserved2 is their number (default: none, null and 0)
//   handle-type H TYPE    GetFileType of handle H. The standard handles are 0x10, 0x14 and
//                         0x18 (input, output, error), each of type 2 (character device)
//                         unless set otherwise; a handle of no given type is not modelled.
//   child-exit CODE       the exit code of every process CreateProcessA starts (default 0)
//   fail-allocation N     the Nth HeapAlloc or HeapReAlloc call (from 1) gives null
//
// Record, on standard output: one line each, in this order of kinds. Texts are written with
// bytes below 0x20 and from 0x7F up as \xHH; all other bytes stand for themselves.
//   attributes PATH found|missing     each GetFileAttributesA, in call order; between them:
//   create-process APPLICATION        each CreateProcessA: lpApplicationName,
//   command-line TEXT                 lpCommandLine,
//   handle-table HEX|none             lpReserved2's cbReserved2 bytes as hex pairs
//   stdout TEXT, stderr TEXT          everything written to those handles, when anything was
//   write HANDLE TEXT                 everything written to each other handle
//   exit 0xXXXXXXXX                   the status given to ExitProcess, all 32 bits
// Exit status: 0 after ExitProcess; 2 when the case or the program cannot be loaded; 3 when
// the program makes a call, or passes an argument value, that is not modelled here (then a
// line on standard error names it, and nothing is recorded after it).

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define WINAPI __attribute__((stdcall))

// Linux system calls through int $0x80, up to six arguments (the sixth goes in ebp, which
// the compiler may not give up in inline assembly: hence a function of its own).
long system_call(long number, long a, long b, long c, long d, long e, long f);
__asm__(".text\n"
        ".globl system_call\n"
        ".type system_call, @function\n"
        "system_call:\n"
        "  push %ebp\n  push %edi\n  push %esi\n  push %ebx\n"
        "  mov 20(%esp), %eax\n  mov 24(%esp), %ebx\n  mov 28(%esp), %ecx\n"
        "  mov 32(%esp), %edx\n  mov 36(%esp), %esi\n  mov 40(%esp), %edi\n"
        "  mov 44(%esp), %ebp\n"
        "  int $0x80\n"
        "  pop %ebx\n  pop %esi\n  pop %edi\n  pop %ebp\n"
        "  ret\n"
        ".size system_call, . - system_call\n");

#define SYS_exit_group 252
#define SYS_read 3
#define SYS_write 4
#define SYS_open 5
#define SYS_close 6
#define SYS_mmap2 192
#define PROT_ALL 7 // read, write, execute
#define MAP_PRIVATE_FIXED_ANONYMOUS 0x32

#define STATUS_UNLOADABLE 2
#define STATUS_UNMODELLED 3

static void copy_bytes(void *to, const void *from, u32 count) {
  u8 *t = to;
  const u8 *f = from;
  while (count--)
    *t++ = *f++;
}

static void fill_bytes(void *to, u8 byte, u32 count) {
  u8 *t = to;
  while (count--)
    *t++ = byte;
}

static __attribute__((noreturn)) void exit_with(int status) {
  system_call(SYS_exit_group, status, 0, 0, 0, 0, 0);
  for (;;) {
  }
}

static u32 length_of(const char *text) {
  u32 length = 0;
  while (text[length])
    length++;
  return length;
}

static void write_bytes(int fd, const void *bytes, u32 count) {
  system_call(SYS_write, fd, (long)bytes, count, 0, 0, 0);
}

static void write_text(int fd, const char *text) { write_bytes(fd, text, length_of(text)); }

static void write_hex(int fd, u32 value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; i--, value >>= 4)
    text[i] = "0123456789ABCDEF"[value & 15];
  write_bytes(fd, text, digits);
}

// Bytes below 0x20 and from 0x7F up as \xHH, the others as they are.
static void write_escaped(int fd, const u8 *bytes, u32 count) {
  for (u32 i = 0; i < count; i++) {
    if (bytes[i] < 0x20 || bytes[i] >= 0x7F) {
      write_text(fd, "\\x");
      write_hex(fd, bytes[i], 2);
    } else {
      write_bytes(fd, &bytes[i], 1);
    }
  }
}

static __attribute__((noreturn)) void cannot_load(const char *why, const char *what) {
  write_text(2, "pe_run: ");
  write_text(2, why);
  write_text(2, what);
  write_text(2, "\n");
  exit_with(STATUS_UNLOADABLE);
}

// A call this KERNEL32 cannot answer as Windows would: stop, naming it.
static __attribute__((noreturn)) void not_modelled(const char *function, const char *what,
                                                   u32 value) {
  write_text(2, "pe_run: ");
  write_text(2, function);
  write_text(2, " does not model ");
  write_text(2, what);
  write_text(2, " 0x");
  write_hex(2, value, 8);
  write_text(2, "\n");
  exit_with(STATUS_UNMODELLED);
}

// ---- The case ----------------------------------------------------------------------------

#define MAX_FILES 32
#define MAX_HANDLE_TYPES 16

static char case_text[16384];
static char command_line[1024] = "prog";
static char module_path[300] = "C:\\TOOLS\\prog.exe";
static char environment[4096]; // entries, each ending in NUL, then a final NUL
static u32 environment_length; // bytes of entries so far
static u32 code_page = 1252;
static u32 version = 0x0A280105;
static const char *files[MAX_FILES];
static int file_count;
static u8 startup_table[1024];
static u32 startup_table_size;
static u32 handle_types[MAX_HANDLE_TYPES][2] = {{0x10, 2}, {0x14, 2}, {0x18, 2}};
static int handle_type_count = 3;
static u32 child_exit;
static u32 fail_allocation;

static int same_text(const char *a, const char *b) {
  while (*a && *a == *b)
    a++, b++;
  return *a == *b;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The value TEXT with each \xHH made its byte, into TO (of SIZE bytes), NUL-terminated;
// gives the number of bytes.
static u32 unescape(const char *text, char *to, u32 size) {
  u32 length = 0;
  while (*text) {
    if (length + 1 >= size)
      cannot_load("value too long: ", text);
    if (text[0] == '\\' && text[1] == 'x' && hex_digit(text[2]) >= 0 && hex_digit(text[3]) >= 0) {
      to[length++] = (char)(hex_digit(text[2]) * 16 + hex_digit(text[3]));
      text += 4;
    } else {
      to[length++] = *text++;
    }
  }
  to[length] = 0;
  return length;
}

static u32 number(const char *text) {
  u32 value = 0;
  const char *digits = text;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits += 2;
    for (; hex_digit(*digits) >= 0; digits++)
      value = value * 16 + (u32)hex_digit(*digits);
  } else {
    for (; *digits >= '0' && *digits <= '9'; digits++)
      value = value * 10 + (u32)(*digits - '0');
  }
  if (digits == text || *digits != 0)
    cannot_load("not a number: ", text);
  return value;
}

static void read_setting(char *name, char *value) {
  if (same_text(name, "command-line")) {
    unescape(value, command_line, sizeof command_line);
  } else if (same_text(name, "module-path")) {
    unescape(value, module_path, sizeof module_path);
  } else if (same_text(name, "environment")) {
    u32 room = sizeof environment - environment_length - 1;
    environment_length += unescape(value, environment + environment_length, room) + 1;
  } else if (same_text(name, "code-page")) {
    code_page = number(value);
    if (code_page != 932 && code_page != 1252)
      cannot_load("code page not modelled: ", value);
  } else if (same_text(name, "version")) {
    if (same_text(value, "95"))
      version = 0xC3B60004;
    else if (same_text(value, "nt"))
      version = 0x0A280105;
    else
      cannot_load("version not modelled: ", value);
  } else if (same_text(name, "file")) {
    if (file_count == MAX_FILES)
      cannot_load("too many files: ", value);
    unescape(value, value, length_of(value) + 1);
    files[file_count++] = value;
  } else if (same_text(name, "startup-table")) {
    for (char *c = value; *c; c++) {
      if (*c == ' ')
        continue;
      if (hex_digit(c[0]) < 0 || hex_digit(c[1]) < 0 || startup_table_size == sizeof startup_table)
        cannot_load("bad startup-table: ", value);
      startup_table[startup_table_size++] = (u8)(hex_digit(c[0]) * 16 + hex_digit(c[1]));
      c++;
    }
  } else if (same_text(name, "handle-type")) {
    char *type = value;
    while (*type && *type != ' ')
      type++;
    if (*type == 0 || handle_type_count == MAX_HANDLE_TYPES)
      cannot_load("bad handle-type: ", value);
    *type++ = 0;
    u32 handle = number(value);
    int slot = 0;
    while (slot < handle_type_count && handle_types[slot][0] != handle)
      slot++;
    if (slot == handle_type_count)
      handle_type_count++;
    handle_types[slot][0] = handle;
    handle_types[slot][1] = number(type);
  } else if (same_text(name, "child-exit")) {
    child_exit = number(value);
  } else if (same_text(name, "fail-allocation")) {
    fail_allocation = number(value);
  } else {
    cannot_load("unknown setting: ", name);
  }
}

static int open_file(const char *path) {
  long fd = system_call(SYS_open, (long)path, 0, 0, 0, 0, 0);
  if (fd < 0)
    cannot_load("cannot open ", path);
  return (int)fd;
}

// Reads the whole file at PATH into BUFFER (SIZE bytes, one kept for a NUL); gives its length.
static u32 read_file(const char *path, char *buffer, u32 size) {
  int fd = open_file(path);
  u32 length = 0;
  for (;;) {
    long got = system_call(SYS_read, fd, (long)(buffer + length), size - 1 - length, 0, 0, 0);
    if (got < 0)
      cannot_load("cannot read ", path);
    if (got == 0)
      break;
    length += (u32)got;
    if (length == size - 1)
      cannot_load("too large: ", path);
  }
  system_call(SYS_close, fd, 0, 0, 0, 0, 0);
  buffer[length] = 0;
  return length;
}

static void read_case(const char *path) {
  u32 length = read_file(path, case_text, sizeof case_text);
  char *line = case_text;
  while (line < case_text + length) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    *end = 0;
    if (end > line && end[-1] == '\r')
      end[-1] = 0;
    if (*line != 0 && *line != '#') {
      char *value = line;
      while (*value && *value != ' ')
        value++;
      if (*value == 0)
        cannot_load("a setting without a value: ", line);
      *value++ = 0;
      read_setting(line, value);
    }
    line = end + 1;
  }
}

// ---- What the program did ----------------------------------------------------------------

#define OUTPUT_SIZE 8192

struct Output {
  u32 handle;
  u32 length;
  u8 bytes[OUTPUT_SIZE];
};
static struct Output outputs[4];
static int output_count;
static u32 last_error;
static u32 allocations;

static void record_escaped(const char *kind, const u8 *bytes, u32 count) {
  write_text(1, kind);
  write_text(1, " ");
  write_escaped(1, bytes, count);
  write_text(1, "\n");
}

// ---- KERNEL32 ----------------------------------------------------------------------------

#define STD_HANDLE(n) (0x10 + 4 * (n))
#define HEAP_HANDLE 0x00AB0000u
#define PROCESS_HANDLE 0x100u
#define THREAD_HANDLE 0x104u
#define LOCALE_USER_DEFAULT 0x400u
#define LOCALE_SYSTEM_DEFAULT 0x800u
#define NORM_IGNORECASE 1u
#define HEAP_ZERO_MEMORY 8u
#define INFINITE 0xFFFFFFFFu

static u32 WINAPI GetVersion(void) { return version; }
static u32 WINAPI GetACP(void) { return code_page; }
static char *WINAPI GetCommandLineA(void) { return command_line; }
static u32 WINAPI GetLastError(void) { return last_error; }
static u32 WINAPI GetProcessHeap(void) { return HEAP_HANDLE; }

static char *WINAPI GetEnvironmentStrings(void) {
  environment[environment_length] = 0;
  return environment;
}

static __attribute__((noreturn)) void WINAPI ExitProcess(u32 status) {
  for (int i = 0; i < output_count; i++) {
    u32 handle = outputs[i].handle;
    if (handle == STD_HANDLE(1) || handle == STD_HANDLE(2)) {
      record_escaped(handle == STD_HANDLE(1) ? "stdout" : "stderr", outputs[i].bytes,
                     outputs[i].length);
    } else {
      write_text(1, "write 0x");
      write_hex(1, handle, 8);
      record_escaped("", outputs[i].bytes, outputs[i].length);
    }
  }
  write_text(1, "exit 0x");
  write_hex(1, status, 8);
  write_text(1, "\n");
  exit_with(0);
}

static u32 WINAPI GetModuleFileNameA(u32 module, char *name, u32 size) {
  if (module != 0)
    not_modelled("GetModuleFileNameA", "the module", module);
  u32 length = length_of(module_path);
  if (length >= size)
    not_modelled("GetModuleFileNameA", "a path longer than the buffer, of size", size);
  copy_bytes(name, module_path, length + 1);
  return length;
}

struct StartupInfo {
  u32 cb;
  u32 reserved, desktop, title, x, y, x_size, y_size, x_chars, y_chars, fill, flags;
  u16 show_window, reserved2_size;
  u8 *reserved2;
  u32 input, output, error;
};

static void WINAPI GetStartupInfoA(struct StartupInfo *info) {
  fill_bytes(info, 0, sizeof *info);
  info->cb = sizeof *info;
  if (startup_table_size) {
    info->reserved2_size = (u16)startup_table_size;
    info->reserved2 = startup_table;
  }
}

static u32 WINAPI GetStdHandle(u32 which) {
  if (which < 0xFFFFFFF4u || which > 0xFFFFFFF6u)
    not_modelled("GetStdHandle", "the value", which);
  return STD_HANDLE(0xFFFFFFF6u - which);
}

static u32 WINAPI GetFileType(u32 handle) {
  for (int i = 0; i < handle_type_count; i++)
    if (handle_types[i][0] == handle)
      return handle_types[i][1];
  not_modelled("GetFileType", "the handle", handle);
}

static int WINAPI WriteFile(u32 handle, const u8 *bytes, u32 count, u32 *written,
                            void *overlapped) {
  if (overlapped != 0)
    not_modelled("WriteFile", "an OVERLAPPED record at", (u32)overlapped);
  if (written == 0)
    not_modelled("WriteFile", "no place for the count written, with count", count);
  int slot = 0;
  while (slot < output_count && outputs[slot].handle != handle)
    slot++;
  if (slot == output_count) {
    if (output_count == 4)
      not_modelled("WriteFile", "writing to a fifth handle,", handle);
    outputs[output_count++].handle = handle;
  }
  struct Output *output = &outputs[slot];
  if (count > OUTPUT_SIZE - output->length)
    not_modelled("WriteFile", "this many bytes to one handle:", output->length + count);
  copy_bytes(output->bytes + output->length, bytes, count);
  output->length += count;
  *written = count;
  return 1;
}

static u8 upper(u8 c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static u32 WINAPI GetFileAttributesA(const char *path) {
  if (path == 0)
    not_modelled("GetFileAttributesA", "a null path", 0);
  int found = 0;
  for (int i = 0; i < file_count && !found; i++) {
    const u8 *a = (const u8 *)path, *b = (const u8 *)files[i];
    while (*a && upper(*a) == upper(*b))
      a++, b++;
    found = *a == 0 && *b == 0;
  }
  write_text(1, "attributes ");
  write_escaped(1, (const u8 *)path, length_of(path));
  write_text(1, found ? " found\n" : " missing\n");
  if (found)
    return 0x20;  // FILE_ATTRIBUTE_ARCHIVE
  last_error = 2; // ERROR_FILE_NOT_FOUND
  return 0xFFFFFFFF;
}

static int is_lead_byte(u8 byte) {
  return code_page == 932 && ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC));
}

static int WINAPI IsDBCSLeadByte(u8 byte) { return is_lead_byte(byte); }

struct CpInfo {
  u32 max_char_size;
  u8 default_char[2];
  u8 lead_byte[12];
};

static int WINAPI GetCPInfo(u32 page, struct CpInfo *info) {
  if (page != code_page)
    not_modelled("GetCPInfo", "a code page other than the ANSI one:", page);
  fill_bytes(info, 0, sizeof *info);
  info->max_char_size = code_page == 932 ? 2 : 1;
  info->default_char[0] = '?';
  if (code_page == 932) {
    static const u8 ranges[] = {0x81, 0x9F, 0xE0, 0xFC};
    copy_bytes(info->lead_byte, ranges, sizeof ranges);
  }
  return 1;
}

// Letter case is folded for ASCII letters only, as the user's locale does for them.
static int WINAPI CompareStringA(u32 locale, u32 flags, const u8 *first, int first_length,
                                 const u8 *second, int second_length) {
  if (locale != LOCALE_USER_DEFAULT && locale != LOCALE_SYSTEM_DEFAULT)
    not_modelled("CompareStringA", "the locale", locale);
  if (flags & ~NORM_IGNORECASE)
    not_modelled("CompareStringA", "the flags", flags);
  if (first_length < -1 || second_length < -1)
    not_modelled("CompareStringA", "a negative length other than -1:",
                 (u32)(first_length < -1 ? first_length : second_length));
  if (first_length < 0)
    first_length = (int)length_of((const char *)first);
  if (second_length < 0)
    second_length = (int)length_of((const char *)second);
  for (int i = 0; i < first_length && i < second_length; i++) {
    u8 a = flags ? upper(first[i]) : first[i], b = flags ? upper(second[i]) : second[i];
    if (a != b)
      return a < b ? 1 : 3;
  }
  return first_length == second_length ? 2 : first_length < second_length ? 1 : 3;
}

// The heap: blocks from one arena, each after a word holding its size, never reused.
static u8 arena[1 << 20];
static u32 arena_used;

static void *allocate(u32 size, int zero) {
  if (++allocations == fail_allocation)
    return 0;
  u32 start = (arena_used + 4 + 7) & ~7u;
  if (size > sizeof arena - start)
    not_modelled("HeapAlloc", "an arena this full, asked for", size);
  arena_used = start + size;
  ((u32 *)(arena + start))[-1] = size;
  fill_bytes(arena + start, zero ? 0 : 0xA5, size); // garbage, so that reliance on zeroing shows
  return arena + start;
}

static void check_block(const char *function, u32 heap, void *block) {
  if (heap != HEAP_HANDLE)
    not_modelled(function, "the heap", heap);
  if ((u8 *)block < arena + 4 || (u8 *)block >= arena + arena_used)
    not_modelled(function, "a block it did not give out:", (u32)block);
}

static void *WINAPI HeapAlloc(u32 heap, u32 flags, u32 size) {
  if (heap != HEAP_HANDLE)
    not_modelled("HeapAlloc", "the heap", heap);
  if (flags & ~HEAP_ZERO_MEMORY)
    not_modelled("HeapAlloc", "the flags", flags);
  return allocate(size, flags != 0);
}

static void *WINAPI HeapReAlloc(u32 heap, u32 flags, void *block, u32 size) {
  check_block("HeapReAlloc", heap, block);
  if (flags != 0)
    not_modelled("HeapReAlloc", "the flags", flags);
  u8 *moved = allocate(size, 0);
  if (moved) {
    u32 old_size = ((u32 *)block)[-1];
    copy_bytes(moved, block, old_size < size ? old_size : size);
  }
  return moved;
}

static int WINAPI HeapFree(u32 heap, u32 flags, void *block) {
  check_block("HeapFree", heap, block);
  if (flags != 0)
    not_modelled("HeapFree", "the flags", flags);
  return 1;
}

struct ProcessInformation {
  u32 process, thread, process_id, thread_id;
};

static int WINAPI CreateProcessA(const char *application, char *command, void *process_attributes,
                                 void *thread_attributes, int inherit, u32 flags,
                                 void *child_environment, const char *directory,
                                 struct StartupInfo *startup, struct ProcessInformation *child) {
  (void)process_attributes, (void)thread_attributes, (void)inherit;
  if (flags != 0)
    not_modelled("CreateProcessA", "the creation flags", flags);
  if (child_environment != 0)
    not_modelled("CreateProcessA", "an environment block at", (u32)child_environment);
  if (directory != 0)
    not_modelled("CreateProcessA", "a current directory at", (u32)directory);
  if (startup == 0 || startup->cb != sizeof *startup || startup->flags != 0)
    not_modelled("CreateProcessA", "start-up information with flags", startup ? startup->flags : 0);
  if (application == 0)
    not_modelled("CreateProcessA", "no application name", 0);
  record_escaped("create-process", (const u8 *)application, length_of(application));
  record_escaped("command-line", (const u8 *)command, command ? length_of(command) : 0);
  write_text(1, "handle-table ");
  if (startup->reserved2 == 0 || startup->reserved2_size == 0)
    write_text(1, "none");
  for (u32 i = 0; startup->reserved2 && i < startup->reserved2_size; i++) {
    write_text(1, i ? " " : "");
    write_hex(1, startup->reserved2[i], 2);
  }
  write_text(1, "\n");
  child->process = PROCESS_HANDLE;
  child->thread = THREAD_HANDLE;
  child->process_id = 0x200;
  child->thread_id = 0x204;
  return 1;
}

static u32 WINAPI WaitForSingleObject(u32 handle, u32 milliseconds) {
  if (handle != PROCESS_HANDLE || milliseconds != INFINITE)
    not_modelled("WaitForSingleObject", "a wait other than for the child without limit, on",
                 handle);
  return 0;
}

static int WINAPI GetExitCodeProcess(u32 handle, u32 *code) {
  if (handle != PROCESS_HANDLE)
    not_modelled("GetExitCodeProcess", "the handle", handle);
  *code = child_exit;
  return 1;
}

static int WINAPI CloseHandle(u32 handle) {
  if (handle != PROCESS_HANDLE && handle != THREAD_HANDLE)
    not_modelled("CloseHandle", "the handle", handle);
  return 1;
}

static const struct {
  const char *name;
  void *function;
} kernel32[] = {
    {"CloseHandle", CloseHandle},
    {"CompareStringA", CompareStringA},
    {"CreateProcessA", CreateProcessA},
    {"ExitProcess", ExitProcess},
    {"GetACP", GetACP},
    {"GetCPInfo", GetCPInfo},
    {"GetCommandLineA", GetCommandLineA},
    {"GetEnvironmentStrings", GetEnvironmentStrings},
    {"GetExitCodeProcess", GetExitCodeProcess},
    {"GetFileAttributesA", GetFileAttributesA},
    {"GetFileType", GetFileType},
    {"GetLastError", GetLastError},
    {"GetModuleFileNameA", GetModuleFileNameA},
    {"GetProcessHeap", GetProcessHeap},
    {"GetStartupInfoA", GetStartupInfoA},
    {"GetStdHandle", GetStdHandle},
    {"GetVersion", GetVersion},
    {"HeapAlloc", HeapAlloc},
    {"HeapFree", HeapFree},
    {"HeapReAlloc", HeapReAlloc},
    {"IsDBCSLeadByte", IsDBCSLeadByte},
    {"WaitForSingleObject", WaitForSingleObject},
    {"WriteFile", WriteFile},
};

// ---- Loading -----------------------------------------------------------------------------

static char program[1 << 16];
static u32 program_size;

static u32 word_at(u32 offset) {
  if (offset > program_size - 4)
    cannot_load("the PE file is cut short", "");
  return *(u32 *)(program + offset);
}

static u16 half_at(u32 offset) { return (u16)word_at(offset); }

static int same_name_ignoring_case(const char *a, const char *b) {
  while (*a && upper((u8)*a) == upper((u8)*b))
    a++, b++;
  return *a == 0 && *b == 0;
}

// Maps the image at its base and resolves its imports; gives its entry point.
static void (*load(const char *path))(void) {
  program_size = read_file(path, program, sizeof program);
  if (program_size < 0x40 || program[0] != 'M' || program[1] != 'Z')
    cannot_load("not an MZ file: ", path);
  u32 pe = word_at(0x3C);
  if (word_at(pe) != 0x4550 || half_at(pe + 4) != 0x14C)
    cannot_load("not a PE file for the i386: ", path);
  u32 section_count = half_at(pe + 6);
  u32 optional = pe + 24;
  u32 optional_size = half_at(pe + 20);
  if (half_at(optional) != 0x10B)
    cannot_load("not a 32-bit PE image: ", path);
  u32 entry = word_at(optional + 16);
  u32 base = word_at(optional + 28);
  u32 image_size = word_at(optional + 56);
  u32 headers_size = word_at(optional + 60);
  u32 import_rva = word_at(optional + 96 + 8);
  long mapped = system_call(SYS_mmap2, base, (image_size + 0xFFF) & ~0xFFFu, PROT_ALL,
                            MAP_PRIVATE_FIXED_ANONYMOUS, -1, 0);
  if ((u32)mapped != base)
    cannot_load("cannot map the image at its base: ", path);
  u8 *image = (u8 *)base;
  copy_bytes(image, program, headers_size < program_size ? headers_size : program_size);
  for (u32 i = 0; i < section_count; i++) {
    u32 header = optional + optional_size + 40 * i;
    u32 virtual_size = word_at(header + 8), rva = word_at(header + 12);
    u32 raw_size = word_at(header + 16), raw_offset = word_at(header + 20);
    u32 size = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
    if (rva + size > image_size || raw_offset + size > program_size)
      cannot_load("a section lies outside the image: ", path);
    copy_bytes(image + rva, program + raw_offset, size);
  }
  for (u32 *descriptor = (u32 *)(image + import_rva); import_rva && descriptor[3];
       descriptor += 5) {
    const char *dll = (const char *)(image + descriptor[3]);
    if (!same_name_ignoring_case(dll, "KERNEL32.dll"))
      cannot_load("imports from a library not modelled: ", dll);
    u32 *names = (u32 *)(image + (descriptor[0] ? descriptor[0] : descriptor[4]));
    u32 *addresses = (u32 *)(image + descriptor[4]);
    for (; *names; names++, addresses++) {
      if (*names & 0x80000000u)
        cannot_load("an import by ordinal", "");
      const char *name = (const char *)(image + *names + 2);
      u32 i = 0;
      while (i < sizeof kernel32 / sizeof kernel32[0] && !same_text(kernel32[i].name, name))
        i++;
      if (i == sizeof kernel32 / sizeof kernel32[0])
        cannot_load("imports a KERNEL32 function not modelled: ", name);
      *addresses = (u32)kernel32[i].function;
    }
  }
  return (void (*)(void))(image + entry);
}

void start(u32 *stack);
void start(u32 *stack) {
  u32 count = stack[0];
  char **arguments = (char **)(stack + 1);
  if (count != 3)
    cannot_load("usage: pe_run CASE PROGRAM", "");
  read_case(arguments[1]);
  void (*entry)(void) = load(arguments[2]);
  entry();
  cannot_load("the program returned from its entry point without ExitProcess", "");
}

// The process starts with the argument count at the stack pointer; keep the stack aligned to
// 16 bytes at the call, as the i386 System V convention has it.
__asm__(".text\n"
        ".globl _start\n"
        ".type _start, @function\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %esp, %eax\n"
        "  and $-16, %esp\n"
        "  sub $12, %esp\n"
        "  push %eax\n"
        "  call start\n"
        "  hlt\n"
        ".size _start, . - _start\n");
