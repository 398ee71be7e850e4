#!/usr/bin/python3
"""isa_check.py FLOOR EXE [UNSTRIPPED]: checks that every byte of every executable section of
the PE file EXE is either an instruction the processor FLOOR runs or data the check can name,
and fails, naming the address, on anything else. EXE may also be an ELF program that keeps its
symbol table (the 486 tests' own i386 Linux program): its functions are found by their
symbols and sizes.

FLOOR i386: the 80386 without a coprocessor, the oldest machine Windows 95 runs on. Only the
80386's own instructions pass (an allow list): no CMOV, FCMOV or FCOMI, no long NOP (0F 1F),
none of the 80486's or Pentium's additions (BSWAP, CMPXCHG, XADD, CPUID, RDTSC, CMPXCHG8B, ...),
nothing of the Pentium Pro or later (RDPMC, UD2, SYSENTER, MMX, SSE, ...), and no x87
instruction. FLOOR x86-64: what every x86-64 processor runs, again an allow list: the
general-purpose instructions of the first x86-64 processors, CMOV, x87, MMX, SSE and SSE2,
long NOPs; nothing of SSE3 or later, nothing of AVX, and none of the ungrouped later
additions (POPCNT, CMPXCHG16B, XTEST, ...).

EXE is read as it ships, stripped. Where its functions and its data lie comes from UNSTRIPPED,
a link of the same objects that kept its COFF symbol table (EXE itself when it still carries
one); its code sections must hold the very same bytes at the same addresses. Each function is
decoded on its own, from its first byte up to the next function or the end of the section it
came in, so data can never throw the decoding out of step. Besides instructions, a code section
may hold only the constructor and destructor lists the linker writes into it (found by their
symbols: a word of all ones, the entries, a zero word) and alignment gaps between the objects'
sections: NOP bytes (90) up to an address aligned to a power of two larger than their number.
Any other byte, and any byte that decodes as no instruction, fails with its address. Needs
Debian's python3-capstone, so it runs under /usr/bin/python3, not whichever python3 comes
first."""

import struct
import sys

try:
    import capstone
except ImportError:
    capstone = None

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
PE_MACHINES = {"i386": 0x014C, "x86-64": 0x8664}
COFF_FUNCTION = 0x20  # the derived type "function" in a COFF symbol's type field
COFF_STATIC = 3
LIST_SYMBOLS = ("__CTOR_LIST__", "__DTOR_LIST__")
FILLER_BYTE = 0x90  # what the linker fills gaps in code with: NOP

# Capstone groups that say something about how an instruction behaves, not which processor
# brought it: fine at either floor.
NEUTRAL_GROUPS = {"jump", "call", "ret", "int", "iret", "privilege", "branch_relative",
                  "mode32", "mode64", "not64bitmode", "16bitmode"}
X86_64_EXTENSIONS = {"cmov", "fpu", "mmx", "sse1", "sse2"}

# Later additions, with what brought them: the reason a rejection gives. Capstone 4 puts none
# of these in an extension group (checked on samples); the allow lists below reject them
# anyway, these tables only say why.
LATER_386 = {
    "80486": "bswap cmpxchg xadd invd wbinvd invlpg",
    "Pentium": "cpuid rdtsc rdmsr wrmsr cmpxchg8b",
    "Pentium Pro": "rdpmc ud2",
    "Pentium II": "sysenter sysexit fxsave fxrstor",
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
    "TSX": "xtest xbegin xend xabort",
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
# What the first x86-64 processors added to those general-purpose instructions (the 80386's
# that are left in 64-bit mode, the later ones every x86-64 processor has, and 64-bit mode's
# own). Instructions of the extension groups above pass by their group.
X86_64_MNEMONICS = I386_MNEMONICS | set("""
bswap cmpxchg xadd invd wbinvd invlpg cpuid rdtsc rdmsr wrmsr cmpxchg8b rdpmc ud2 sysenter
sysexit syscall sysret swapgs fxsave fxrstor fxsave64 fxrstor64 movsxd cdqe cqo movsq stosq
lodsq scasq cmpsq iretq pushfq popfq jrcxz movabs
""".split()) - {"lahf", "sahf"}
PREFIXES = {"lock", "rep", "repe", "repne", "repz", "repnz"}


def read_pe(data):
    """The PE file's machine, image base, sections and COFF symbols.

    Sections: (name, address, bytes, executable); symbols: (name, address or None, type,
    storage class, aux length), where aux length is a section symbol's length (else None)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    machine, count = struct.unpack_from("<HH", data, pe + 4)
    symbol_table, symbol_count = struct.unpack_from("<II", data, pe + 12)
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
        size = min(virtual_size, raw_size) if virtual_size else raw_size
        executable = bool(flags & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE))
        sections.append((name, image_base + rva, data[raw_offset:raw_offset + size], executable))
    symbols = []
    strings = symbol_table + 18 * symbol_count
    index = 0
    while symbol_table and index < symbol_count:
        entry = symbol_table + 18 * index
        raw_name = data[entry:entry + 8]
        if raw_name[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw_name, 4)[0]
            raw_name = data[start:data.index(b"\0", start)]
        name = raw_name.rstrip(b"\0").decode("ascii", "replace")
        value, section, kind, storage, aux = struct.unpack_from("<IhHBB", data, entry + 8)
        address = sections[section - 1][1] + value if 0 < section <= len(sections) else None
        aux_length = None
        if aux and storage == COFF_STATIC and kind == 0:
            aux_length = struct.unpack_from("<I", data, entry + 18)[0]
        symbols.append((name, address, kind, storage, aux_length))
        index += 1 + aux
    return machine, image_base, sections, symbols


def read_elf(data):
    """The machine (as PE names it), 0, sections and symbols of a 32-bit ELF file, in the
    shapes read_pe gives: each function is a function symbol and a piece of its size."""
    if data[4] != 1:
        raise ValueError("not a 32-bit ELF file")
    machine = {3: PE_MACHINES["i386"]}.get(struct.unpack_from("<H", data, 18)[0], 0)
    table, entry_size, count = struct.unpack_from("<I", data, 32)[0], *struct.unpack_from(
        "<HH", data, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", data, table + entry_size * i)
               for i in range(count)]
    sections = []
    symbols = []
    for _, kind, flags, address, offset, size, link, _, _, item_size in headers:
        sections.append(("", address, data[offset:offset + size], bool(flags & 4)))
        if kind != 2:  # SHT_SYMTAB
            continue
        for start in range(offset, offset + size, item_size):
            _, value, length, info, _, index = struct.unpack_from("<IIIBBH", data, start)
            if info & 15 == 2 and 0 < index < count:  # STT_FUNC, in a section
                symbols.append(("", value, COFF_FUNCTION, 0, None))
                symbols.append(("", value, 0, COFF_STATIC, length))
    names = headers[struct.unpack_from("<H", data, 50)[0]]
    for i, header in enumerate(headers):
        end = data.index(b"\0", names[4] + header[0])
        name = data[names[4] + header[0]:end].decode("ascii", "replace")
        sections[i] = (name,) + sections[i][1:]
    return machine, 0, sections, symbols


def named_data(symbols, section_address, code, word):
    """(start, end, name) of each constructor or destructor list in the section: a word of
    all ones, the entries, a zero word, at the address of its symbol."""
    lists = {}
    for name, address, _, _, _ in symbols:
        bare = name.lstrip("_")
        if address is None or "__" + bare not in LIST_SYMBOLS:
            continue
        offset = address - section_address
        if not 0 <= offset < len(code):
            continue
        end = offset
        words = []
        while end + word <= len(code):
            value = int.from_bytes(code[end:end + word], "little")
            end += word
            words.append(value)
            if value == 0 and len(words) > 1:
                break
        if words and words[0] == (1 << 8 * word) - 1 and words[-1] == 0 and len(words) > 1:
            lists[address] = (address, section_address + end, "__" + bare)
    return sorted(lists.values())


def why_not(floor, insn):
    """Why FLOOR cannot run INSN, or None when it can."""
    words = insn.mnemonic.split()
    base = [word for word in words if word not in PREFIXES][-1] if words else ""
    groups = {insn.group_name(group) for group in insn.groups} - NEUTRAL_GROUPS
    if base == "nop" and insn.opcode[0] != 0x90:
        return None if floor == "x86-64" else "long NOP (0F 1F and kin), Pentium Pro and later"
    if base in LATER[floor]:
        return LATER[floor][base]
    if floor == "i386":
        if "cmov" in groups:
            return "conditional move, Pentium Pro and later"
        if groups and groups != {"fpu"}:
            return "%s, after the 80386" % "/".join(sorted(groups)).upper()
        if "fpu" in groups or base.startswith("f") or base == "wait":
            return "x87 floating point; a 386 may have no coprocessor"
        if base not in I386_MNEMONICS:
            return "not an 80386 instruction"
        return None
    if groups - X86_64_EXTENSIONS:
        return "%s, beyond the x86-64 baseline" % "/".join(sorted(groups)).upper()
    if not groups and base not in X86_64_MNEMONICS:
        return "not in the x86-64 baseline"
    return None


def decode(disassembler, code, section_address, start, end):
    """Decodes code[start:end] (offsets in the section) from its first byte: the instructions,
    and the offset where decoding stopped short of END (None when it reached END)."""
    instructions = []
    offset = start
    for insn in disassembler.disasm(code[start:end], section_address + start):
        instructions.append(insn)
        offset = insn.address + insn.size - section_address
    return instructions, (offset if offset < end else None)


def is_alignment_gap(gap, end_address):
    """Whether GAP, ending at END_ADDRESS, can be alignment padding: the filler byte repeated,
    fewer bytes than a power of two that aligns END_ADDRESS."""
    if set(gap) != {FILLER_BYTE}:
        return False
    power = 1
    while power <= len(gap):
        power *= 2
    return end_address % power == 0


def check_section(floor, disassembler, symbols, name, address, code, problems):
    """Accounts for every byte of one code section; appends a line to PROBLEMS for each fault
    and returns a summary line."""
    end_address = address + len(code)
    inside = [s for s in symbols if s[1] is not None and address <= s[1] < end_address]
    functions = sorted({a for _, a, kind, _, _ in inside if kind & 0x30 == COFF_FUNCTION})
    pieces = sorted((a, a + n) for _, a, _, _, n in inside if n is not None and n > 0)
    lists = named_data(inside, address, code, 8 if floor == "x86-64" else 4)
    starts = sorted(set(functions) | {start for start, _, _ in lists})
    covered = []  # (start, end) offsets of instructions and named data
    instruction_bytes = instruction_count = 0
    for function in functions:
        later = [a for a in starts if a > function]
        limit = later[0] if later else end_address
        for piece_start, piece_end in pieces:
            if piece_start <= function < piece_end:
                limit = min(limit, piece_end)
        start, stop = function - address, limit - address
        instructions, stuck = decode(disassembler, code, address, start, stop)
        for insn in instructions:
            reason = why_not(floor, insn)
            if reason:
                problems.append("0x%08x: %s %s (%s): %s" % (
                    insn.address, insn.mnemonic, insn.op_str, insn.bytes.hex(" "), reason))
        if stuck is not None:
            problems.append("0x%08x: (%s) decodes as no instruction; the %d bytes from there to "
                            "the end of the function are not checked" % (
                                address + stuck, code[stuck:min(stop, stuck + 8)].hex(" "),
                                stop - stuck))
        covered.append((start, stop))
        instruction_bytes += (stop if stuck is None else stuck) - start
        instruction_count += len(instructions)
    data_bytes = 0
    for start, end, _ in lists:
        covered.append((start - address, end - address))
        data_bytes += end - start
    padding_bytes = 0
    offset = 0
    for start, end in sorted(covered) + [(len(code), len(code))]:
        if start > offset:
            gap = code[offset:start]
            if offset > 0 and is_alignment_gap(gap, address + start):
                padding_bytes += len(gap)
            else:
                problems.append("0x%08x: %d bytes (%s%s) in no known function and no named data"
                                % (address + offset, len(gap), gap[:8].hex(" "),
                                   " ..." if len(gap) > 8 else ""))
        offset = max(offset, end)
    return ("%s: %d bytes at 0x%08x: %d in %d instructions of %d functions for the %s floor, "
            "%d of named data (%s), %d of alignment padding" % (
                name, len(code), address, instruction_bytes, instruction_count, len(functions),
                floor, data_bytes, " ".join(n for _, _, n in lists) or "none", padding_bytes))


def check(floor, exe, unstripped):
    """The summary lines and the problems of one program."""
    with open(exe, "rb") as f:
        data = f.read()
    machine, _, sections, symbols = (read_elf if data[:4] == b"\x7fELF" else read_pe)(data)
    if machine != PE_MACHINES[floor]:
        return [], ["%s: machine 0x%04x, not %s" % (exe, machine, floor)]
    if unstripped:
        with open(unstripped, "rb") as f:
            _, _, linked_sections, symbols = read_pe(f.read())
        code = [s[:3] for s in sections if s[3]]
        if code != [s[:3] for s in linked_sections if s[3]]:
            return [], ["%s does not hold the code sections of %s byte for byte"
                        % (unstripped, exe)]
    if not symbols:
        return [], ["%s carries no COFF symbol table: give an unstripped link of the same "
                    "objects" % (unstripped or exe)]
    mode = capstone.CS_MODE_64 if floor == "x86-64" else capstone.CS_MODE_32
    disassembler = capstone.Cs(capstone.CS_ARCH_X86, mode)
    disassembler.detail = True
    problems = []
    lines = [check_section(floor, disassembler, symbols, name, address, code, problems)
             for name, address, code, executable in sections if executable]
    if not lines:
        problems.append("no executable section")
    return lines, problems


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in PE_MACHINES:
        print("usage: isa_check.py i386|x86-64 EXE [UNSTRIPPED]")
        return 2
    floor, exe = sys.argv[1:3]
    unstripped = sys.argv[3] if len(sys.argv) == 4 else None
    if capstone is None:
        print("FAIL %s cannot import capstone: install Debian's python3-capstone, or set "
              "LAUNCHERS_CAPSTONE_PYTHON to an interpreter that has it" % sys.executable)
        return 1
    lines, problems = check(floor, exe, unstripped)
    for line in lines:
        print("%s %s" % (exe, line))
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
