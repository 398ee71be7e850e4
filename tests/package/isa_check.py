#!/usr/bin/python3
"""isa_check.py FLOOR EXE: disassembles every executable section of the PE file EXE and fails,
naming the address and the instruction, on anything the processor FLOOR cannot run.

FLOOR i386: the 80386 without a coprocessor, the oldest machine Windows 95 runs on. Only the
80386's own instructions pass: no CMOV, FCMOV or FCOMI, no long NOP (0F 1F), none of the
80486's or Pentium's additions (BSWAP, CMPXCHG, XADD, CPUID, RDTSC, CMPXCHG8B, ...), nothing
of the Pentium Pro or later (RDPMC, UD2, SYSENTER, MMX, SSE, ...), and no x87 instruction.
FLOOR x86-64: what every x86-64 processor runs: CMOV, x87, MMX, SSE and SSE2, long NOPs;
nothing of SSE3 or later, and none of the ungrouped later additions (POPCNT, CMPXCHG16B, ...).

Capstone decodes the bytes in one linear sweep. Data inside a code section (the constructor
lists at the end of .text, say) mostly decodes as something harmless; a byte that decodes
as nothing is stepped over and listed, not counted as a failure. Needs Debian's
python3-capstone, so it runs under /usr/bin/python3, not whichever python3 comes first."""

import struct
import sys

try:
    import capstone
except ImportError:
    capstone = None

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
PE_MACHINES = {"i386": 0x014C, "x86-64": 0x8664}

# Capstone groups that say something about how an instruction behaves, not which processor
# brought it: fine at either floor.
NEUTRAL_GROUPS = {"jump", "call", "ret", "int", "iret", "privilege", "branch_relative",
                  "mode32", "mode64", "not64bitmode", "16bitmode"}
ALLOWED_GROUPS = {
    "i386": NEUTRAL_GROUPS,
    "x86-64": NEUTRAL_GROUPS | {"cmov", "fpu", "mmx", "sse1", "sse2"},
}

# Later additions that capstone puts in no extension group (checked on samples: capstone 4
# gives none of these one), with what brought them.
LATER_386 = {
    "80486": "bswap cmpxchg xadd invd wbinvd invlpg",
    "Pentium": "cpuid rdtsc rdmsr wrmsr cmpxchg8b",
    "Pentium Pro": "rdpmc ud2",
    "Pentium II": "sysenter sysexit",
    "AMD K6": "syscall sysret",
}
LATER_X86_64 = {
    "SSE3": "fisttp",
    "LAHF-SAHF in 64-bit mode": "lahf sahf",
    "CMPXCHG16B": "cmpxchg16b",
    "POPCNT": "popcnt",
    "LZCNT": "lzcnt",
    "MOVBE": "movbe",
    "PREFETCHW": "prefetchw prefetchwt1",
    "RDTSCP": "rdtscp",
    "RDRAND/RDSEED": "rdrand rdseed",
    "XSAVE": "xgetbv xsetbv xsave xsave64 xrstor xrstor64 xsaveopt xsavec xsaves xrstors",
    "CLFLUSHOPT/CLWB": "clflushopt clwb",
    "RDPID/INVPCID": "rdpid invpcid",
}
LATER = {
    "i386": {m: "%s and later" % cpu for cpu, ms in LATER_386.items() for m in ms.split()},
    "x86-64": {m: "%s, beyond the x86-64 baseline" % ext
               for ext, ms in LATER_X86_64.items() for m in ms.split()},
}

# The 80386's instructions as capstone spells them (checked by assembling every one of them
# with the assembler held to the 80386). "movsd" and "cmpsd" are also SSE2 instructions; those
# carry the sse2 group.
I386_MNEMONICS = set("""
aaa aad aam aas adc add and arpl bound bsf bsr bt btc btr bts call cbw cdq clc cld cli clts
cmc cmp cmpsb cmpsd cmpsw cwd cwde daa das dec div enter hlt idiv imul in inc insb insd insw
int int3 into iret iretd ja jae jb jbe jcxz je jecxz jg jge jl jle jmp jne jno jnp jns jo jp
js lahf lar lcall lds lea leave les lfs lgdt lgs lidt ljmp lldt lmsw lodsb lodsd lodsw loop
loope loopne lsl lss ltr mov movsb movsd movsw movsx movzx mul neg nop not or out outsb outsd
outsw pop popal popaw popf popfd push pushal pushaw pushf pushfd rcl rcr ret retf rol ror
sahf sal sar sbb scasb scasd scasw seta setae setb setbe sete setg setge setl setle setne
setno setnp setns seto setp sets sgdt shl shld shr shrd sidt sldt smsw stc std sti stosb
stosd stosw str sub test verr verw xchg xlatb xor
""".split())
PREFIXES = {"lock", "rep", "repe", "repne", "repz", "repnz"}


def executable_sections(data):
    """(name, address, bytes) of each executable section, and the PE machine."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    machine, count = struct.unpack_from("<HH", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic == 0x20B:
        image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    else:
        image_base = struct.unpack_from("<I", data, optional + 28)[0]
    sections = []
    table = optional + optional_size
    for index in range(count):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
        flags = struct.unpack_from("<I", data, entry + 36)[0]
        if flags & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE):
            size = min(virtual_size, raw_size) if virtual_size else raw_size
            sections.append((name, image_base + rva, data[raw_offset:raw_offset + size]))
    return machine, sections


def sweep(disassembler, code, address):
    """Yields each decoded instruction, and the address of each byte that decodes as none."""
    offset = 0
    while offset < len(code):
        for insn in disassembler.disasm(code[offset:], address + offset):
            yield insn
            offset = insn.address + insn.size - address
        if offset < len(code):
            yield address + offset  # capstone stopped here: data, step over one byte
            offset += 1


def why_not(floor, insn):
    """Why FLOOR cannot run INSN, or None when it can."""
    words = insn.mnemonic.split()
    base = [word for word in words if word not in PREFIXES][-1] if words else ""
    groups = {insn.group_name(group) for group in insn.groups}
    if base == "nop" and insn.opcode[0] != 0x90:
        return None if floor == "x86-64" else "long NOP (0F 1F and kin), Pentium Pro and later"
    if base in LATER[floor]:
        return LATER[floor][base]
    later_groups = sorted(groups - ALLOWED_GROUPS[floor])
    if floor == "i386":
        if "cmov" in groups:
            return "conditional move, Pentium Pro and later"
        if later_groups and later_groups != ["fpu"]:
            return "%s, after the 80386" % "/".join(later_groups).upper()
        if "fpu" in groups or base.startswith("f") or base == "wait":
            return "x87 floating point; a 386 may have no coprocessor"
        if base not in I386_MNEMONICS:
            return "not an 80386 instruction"
        return None
    if later_groups:
        return "%s, beyond the x86-64 baseline" % "/".join(later_groups).upper()
    return None


def main():
    floor, exe = sys.argv[1:3]
    if capstone is None:
        print("FAIL %s cannot import capstone: install Debian's python3-capstone, or set "
              "LAUNCHERS_CAPSTONE_PYTHON to an interpreter that has it" % sys.executable)
        return 1
    with open(exe, "rb") as f:
        data = f.read()
    machine, sections = executable_sections(data)
    if machine != PE_MACHINES[floor]:
        print("FAIL %s: machine 0x%04x, not %s" % (exe, machine, floor))
        return 1
    mode = capstone.CS_MODE_64 if floor == "x86-64" else capstone.CS_MODE_32
    disassembler = capstone.Cs(capstone.CS_ARCH_X86, mode)
    disassembler.detail = True
    problems = []
    for name, address, code in sections:
        count = 0
        undecoded = []
        for item in sweep(disassembler, code, address):
            if isinstance(item, int):
                undecoded.append(item)
                continue
            count += 1
            reason = why_not(floor, item)
            if reason:
                problems.append("0x%08x: %s %s (%s): %s" % (
                    item.address, item.mnemonic, item.op_str, item.bytes.hex(" "), reason))
        print("%s %s: %d bytes at 0x%08x, %d instructions for the %s floor; %d bytes decode as "
              "none, stepped over%s" % (
                  exe, name, len(code), address, count, floor, len(undecoded),
                  ": " + " ".join("0x%08x" % a for a in undecoded) if undecoded else ""))
    if not sections:
        problems.append("no executable section")
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
