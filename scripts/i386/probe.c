// A static i386 program that tells whether the kernel runs 32-bit programs itself: it exits
// with 0 when the kernel reports a 64-bit x86 machine to it, which only the kernel's own
// loader does (an emulator reports the machine it emulates, such as i686), and with 1
// otherwise. Where the kernel cannot run it at all, starting it fails.
//
// Under a 32-bit personality (linux32, setarch i686) the kernel reports i686 to every
// process, so the probe first asks for the plain Linux personality; an emulator reports the
// machine it emulates whatever the personality.
//
// Built with clang --target=i386-linux-gnu -static -nostdlib: no i386 libraries needed. The
// same source builds for x86_64, where the tests use it to check the personality handling.

#if defined(__x86_64__)
#define SYS_exit 60
#define SYS_uname 63
#define SYS_personality 135
#else
#define SYS_exit 1
#define SYS_uname 122 // newuname
#define SYS_personality 136
#endif

#define PER_MASK 0xff
#define PER_LINUX32 0x0008
#define PERSONALITY_QUERY 0xffffffffL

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
#if defined(__x86_64__)
  __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(argument) : "rcx", "r11", "memory");
#else
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(argument) : "memory");
#endif
  return result;
}

// The kernel starts a program at _start. NOLINTNEXTLINE(bugprone-reserved-identifier)
void _start(void) {
  static struct utsname name;
  static const char wanted[] = "x86_64";
  long persona = system_call(SYS_personality, PERSONALITY_QUERY);
  if (persona >= 0 && (persona & PER_MASK) == PER_LINUX32)
    system_call(SYS_personality, persona & ~(long)PER_MASK);
  int native = system_call(SYS_uname, (long)&name) == 0;
  for (int i = 0; i < (int)sizeof wanted; i++)
    native = native && name.machine[i] == wanted[i];
  system_call(SYS_exit, native ? 0 : 1);
  for (;;) {
  }
}
