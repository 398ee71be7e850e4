// Preloaded into every 32-bit program that the i386 emulator runs in a Wine run's namespace.
//
// The emulator treats MAP_FIXED_NOREPLACE as a mere address hint: a request for an address
// that is taken comes back mapped somewhere else instead of failing. 32-bit Wine reserves
// its address space with such requests and, handed other addresses, keeps probing for a
// minute of CPU time per process start. Here a request that did not land where it asked
// is undone and fails with EEXIST, as the kernel does.
//
// Built with -nostdlib (no i386 libraries are needed to build it): the mappings are made by
// system calls of our own, and errno and unsetenv come from the C library at run time.

#include <stddef.h>

#define MAP_FIXED 0x10
#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17
#define SYS_munmap 91
#define SYS_mmap2 192
#define PAGE_SHIFT 12

extern int *__errno_location(void);
extern int unsetenv(const char *name);

// A 32-bit Linux system call with up to six arguments. The sixth goes in %ebp, which the
// compiler may not hand out, and %ebx may hold the GOT address, so both are saved here.
static long system_call(long number, const long arguments[6]) {
  long result;
  __asm__ volatile("pushl %%ebp\n\t"
                   "pushl %%ebx\n\t"
                   "movl 20(%%ecx), %%ebp\n\t"
                   "movl 16(%%ecx), %%edi\n\t"
                   "movl 12(%%ecx), %%esi\n\t"
                   "movl 8(%%ecx), %%edx\n\t"
                   "movl 0(%%ecx), %%ebx\n\t"
                   "movl 4(%%ecx), %%ecx\n\t"
                   "int $0x80\n\t"
                   "popl %%ebx\n\t"
                   "popl %%ebp"
                   : "=a"(result)
                   : "a"(number), "c"(arguments)
                   : "edx", "esi", "edi", "memory");
  return result;
}

static void *fail(int error) {
  *__errno_location() = error;
  return (void *)-1;
}

static void *map(void *address, size_t length, int protection, int flags, int file,
                 unsigned long long offset) {
  if (offset & ((1u << PAGE_SHIFT) - 1))
    return fail(22); // EINVAL: mmap2 counts the offset in pages
  const long arguments[6] = {(long)address, (long)length, protection,
                             flags,         file,         (long)(offset >> PAGE_SHIFT)};
  long result = system_call(SYS_mmap2, arguments);
  if ((unsigned long)result > -4096UL)
    return fail((int)-result);
  if ((flags & MAP_FIXED_NOREPLACE) && !(flags & MAP_FIXED) && (void *)result != address) {
    const long unmap[6] = {result, (long)length, 0, 0, 0, 0};
    system_call(SYS_munmap, unmap);
    return fail(EEXIST);
  }
  return (void *)result;
}

void *mmap(void *address, size_t length, int protection, int flags, int file, long offset) {
  return map(address, length, protection, flags, file, (unsigned long long)(unsigned long)offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int file, long long offset) {
  return map(address, length, protection, flags, file, (unsigned long long)offset);
}

// The emulator's wrapper adds the library to every 32-bit process it starts; 64-bit
// programs that a 32-bit one starts must not inherit it.
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }
