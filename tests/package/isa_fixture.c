/* Code that the instruction-floor check must reject. Its test compiles this for a later
   processor than the floor and links it like the programs, one variant at a time:
   FIXTURE_CMOV: the larger of two numbers, a conditional move for the Pentium Pro;
   FIXTURE_LONG_NOP: a loop whose alignment gap the assembler fills with a long NOP;
   FIXTURE_POPCNT: a population count, one instruction beyond the x86-64 baseline. */

#if defined(FIXTURE_CMOV)
/* Data ahead of the code (.text$0 sorts before the functions' .text$ sections), bytes that
   decode as no instruction: the check must step over them to reach the CMOV. */
__asm__(".section .text$0,\"x\"\n\t.byte 0xff, 0xff, 0xff, 0xff, 0xc3\n\t.text");
int fixture_start(int a, int b) { return a < b ? b : a; }
#elif defined(FIXTURE_LONG_NOP)
int fixture_start(const char *text) {
  int length = 0;
  while (text[length] != 0)
    ++length;
  return length;
}
#elif defined(FIXTURE_POPCNT)
int fixture_start(unsigned bits) { return __builtin_popcount(bits); }
#else
#error "choose a fixture"
#endif
