#!/usr/bin/python3
"""isa_encodings.py: puts a table of instruction encodings through the classification of
isa_check.py at both floors and fails, naming each encoding, where the verdict differs from the
table's. Each row is the bytes of one instruction, what it is, and whether the 80386 floor and
the x86-64 floor accept it. Needs Debian's python3-capstone (run it under /usr/bin/python3)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isa_check  # noqa: E402

capstone = isa_check.capstone

YES, NO = True, False
# bytes, what they are, accepted at the 80386 floor, accepted at the x86-64 floor
ENCODINGS = [
    # The 80386's own, string instructions and their prefixes included.
    ("a5", "movsd (string)", YES, YES),
    ("a7", "cmpsd (string)", YES, YES),
    ("f3 a5", "rep movsd", YES, YES),
    ("f3 a6", "repe cmpsb", YES, YES),
    ("90", "nop", YES, YES),
    ("0f a4 c2 03", "shld edx, eax, 3", YES, YES),
    ("0f bc c1", "bsf eax, ecx", YES, YES),
    ("0f 94 c0", "sete al", YES, YES),
    ("0f b6 c1", "movzx eax, cl", YES, YES),
    ("0f be c1", "movsx eax, cl", YES, YES),
    ("6b c0 03", "imul eax, eax, 3", YES, YES),
    ("c8 08 00 00", "enter 8, 0", YES, YES),
    ("6a 05", "push 5", YES, YES),
    ("68 78 56 34 12", "push 0x12345678", YES, YES),
    ("f0 01 01", "lock add [ecx], eax", YES, YES),
    ("87 c8", "xchg eax, ecx", YES, YES),
    ("c3", "ret", YES, YES),
    ("cc", "int3", YES, YES),
    # The 80486.
    ("0f c8", "bswap eax", NO, YES),
    ("0f b1 c8", "cmpxchg eax, ecx", NO, YES),
    ("0f c1 c8", "xadd eax, ecx", NO, YES),
    ("0f 08", "invd", NO, YES),
    ("0f 09", "wbinvd", NO, YES),
    ("0f 01 38", "invlpg [eax]", NO, YES),
    # The Pentium.
    ("0f a2", "cpuid", NO, YES),
    ("0f 31", "rdtsc", NO, YES),
    ("0f 32", "rdmsr", NO, YES),
    ("0f c7 0e", "cmpxchg8b [esi]", NO, YES),
    # The Pentium Pro and II.
    ("0f 33", "rdpmc", NO, YES),
    ("0f 0b", "ud2", NO, YES),
    ("0f 34", "sysenter", NO, YES),
    ("0f 4c c2", "cmovl eax, edx", NO, YES),
    ("da c1", "fcmovb st(0), st(1)", NO, YES),
    ("db f1", "fcomi st(1)", NO, YES),
    ("0f 1f 00", "long nop", NO, YES),
    ("0f 0d 00", "hint NOP 0F 0D /0: nothing to capstone 4, 3DNow! PREFETCH to capstone 5",
     NO, NO),
    ("66 0f 1f 44 00 00", "long nop, 6 bytes", NO, YES),
    ("0f ae 00", "fxsave [eax]", NO, YES),
    # x87: a 386 may have no coprocessor.
    ("d9 e8", "fld1", NO, YES),
    ("9b", "wait", NO, YES),
    ("d9 d0", "fnop", NO, YES),
    # MMX, SSE, SSE2.
    ("0f 6f c1", "movq mm0, mm1 (MMX)", NO, YES),
    ("0f 28 c1", "movaps xmm0, xmm1 (SSE)", NO, YES),
    ("f2 0f 10 c1", "movsd xmm0, xmm1 (SSE2)", NO, YES),
    ("f2 0f 2a c0", "cvtsi2sd xmm0, eax (SSE2)", NO, YES),
    ("0f ae e8", "lfence (SSE2)", NO, YES),
    ("f3 90", "pause", NO, YES),
    # Beyond the x86-64 baseline, grouped by the disassembler or not.
    ("0f 01 d6", "xtest (TSX)", NO, NO),
    ("f3 0f b8 c1", "popcnt eax, ecx", NO, NO),
    ("f3 0f bd c1", "lzcnt eax, ecx", NO, NO),
    ("0f 38 f0 01", "movbe eax, [ecx]", NO, NO),
    ("0f 01 f9", "rdtscp", NO, NO),
    ("0f c7 f0", "rdrand eax", NO, NO),
    ("0f 01 d0", "xgetbv", NO, NO),
    ("0f 0d 08", "prefetchw [eax]", NO, NO),
    ("db 08", "fisttp [eax] (SSE3)", NO, NO),
    ("f2 0f d0 c1", "addsubps xmm0, xmm1 (SSE3)", NO, NO),
    ("0f 01 c8", "monitor (SSE3)", NO, NO),
    ("66 0f 38 00 c1", "pshufb xmm0, xmm1 (SSSE3)", NO, NO),
    ("f2 0f 38 f0 c1", "crc32 eax, cl (SSE4.2)", NO, NO),
    ("66 0f 38 dc c1", "aesenc xmm0, xmm1", NO, NO),
    ("c5 f4 58 c2", "vaddps ymm0, ymm1, ymm2 (AVX)", NO, NO),
    ("c4 e2 78 f2 c3", "andn eax, eax, ebx (BMI)", NO, NO),
    ("0f 0e", "femms (3DNow!)", NO, NO),
    ("0f ff 00", "ud0", NO, NO),
]
# Instructions of 64-bit mode, or that mean something else there, checked at that floor only.
X86_64_ONLY = [
    ("48 63 c1", "movsxd rax, ecx", YES),
    ("48 99", "cqo", YES),
    ("48 a5", "movsq", YES),
    ("0f 05", "syscall", YES),
    ("48 0f c7 0e", "cmpxchg16b [rsi]", NO),
    ("9f", "lahf (not in 64-bit mode on the first x86-64 processors)", NO),
]


def verdict(disassembler, floor, encoding):
    """None when FLOOR accepts the one instruction ENCODING holds, else why not."""
    code = bytes.fromhex(encoding)
    instructions = list(disassembler.disasm(code, 0x1000))
    if len(instructions) != 1 or instructions[0].size != len(code):
        return "does not decode as one instruction"
    return isa_check.why_not(floor, instructions[0])


def main():
    if capstone is None:
        print("FAIL %s cannot import capstone" % sys.executable)
        return 1
    modes = {"i386": capstone.CS_MODE_32, "x86-64": capstone.CS_MODE_64}
    disassemblers = {}
    for floor, mode in modes.items():
        disassemblers[floor] = capstone.Cs(capstone.CS_ARCH_X86, mode)
        disassemblers[floor].detail = True
    rows = [(floor, encoding, what, accepted)
            for encoding, what, at_386, at_x86_64 in ENCODINGS
            for floor, accepted in (("i386", at_386), ("x86-64", at_x86_64))]
    rows += [("x86-64", encoding, what, accepted) for encoding, what, accepted in X86_64_ONLY]
    failures = 0
    for floor, encoding, what, accepted in rows:
        reason = verdict(disassemblers[floor], floor, encoding)
        if (reason is None) != accepted:
            failures += 1
            print("FAIL %s at the %s floor: %s, expected %s" % (
                encoding, floor, "accepted" if reason is None else "rejected (%s)" % reason,
                "accepted" if accepted else "rejected"))
        else:
            print("ok   %-18s %-6s %-8s %s%s" % (encoding, floor,
                                                "accepted" if accepted else "rejected", what,
                                                "" if reason is None else ": " + reason))
    print("%d of %d verdicts as expected" % (len(rows) - failures, len(rows)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
