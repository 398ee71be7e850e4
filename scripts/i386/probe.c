// A static i386 program that tells whether the kernel runs 32-bit programs itself: it exits
// with 0 when the kernel reports a 64-bit x86 machine to it, which only the kernel's own
// loader does (an emulator reports the machine it emulates, such as i686), and with 1
// otherwise. Where the kernel cannot run it at all, starting it fails.
//
// Built with clang --target=i386-linux-gnu -static -nostdlib: no i386 libraries needed.

#define SYS_exit 1
#define SYS_newuname 122

struct utsname {
  char sysname[65];
  char nodename[65];
  char release[65];
  char version[65];
  char machine[65];
  char domainname[65];
};

static long system_call(long number, long argument) {
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(argument) : "memory");
  return result;
}

void _start(void) {
  static struct utsname name;
  static const char wanted[] = "x86_64";
  int native = system_call(SYS_newuname, (long)&name) == 0;
  for (int i = 0; i < (int)sizeof wanted; i++)
    native = native && name.machine[i] == wanted[i];
  system_call(SYS_exit, native ? 0 : 1);
  for (;;) {
  }
}
