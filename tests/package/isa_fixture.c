/* Code that the instruction-floor check must reject. Its test compiles this for a later
   processor than the floor and links it like the programs, one variant at a time:
   FIXTURE_CMOV: the larger of two numbers, a conditional move for the Pentium Pro, after
   bytes shaped like a constructor list that belong to no function;
   FIXTURE_UNDECODABLE: an encoding later processors run as a hint (0F 0D), an illegal
   instruction on an 80386, which the disassembler decodes as nothing;
   FIXTURE_LONG_NOP: a loop whose alignment gap the assembler fills with a long NOP;
   FIXTURE_POPCNT: a population count, one instruction beyond the x86-64 baseline. */

#if defined(FIXTURE_CMOV)
/* Data ahead of the code (.text$0 sorts before the functions' .text$ sections), shaped like
   a constructor list but without its symbol. Decoded in one sweep, its last 00 pairs with the
   next byte and the CMOV's 0F goes with it: the check must neither pass such bytes nor lose
   its step on them. */
__asm__(".section .text$0,\"x\"\n\t.byte 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0\n\t.text");
int fixture_start(int a, int b) { return a < b ? b : a; }
#elif defined(FIXTURE_UNDECODABLE)
int fixture_start(void) {
  __asm__(".byte 0x0f, 0x0d, 0x00");
  return 0;
}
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
