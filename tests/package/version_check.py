#!/usr/bin/env python3
"""version_check.py EXE NAME VERSION: checks the version resource of EXE, the program NAME.

Windows shows these fields in the file's properties. Expected: the release's VERSION
(MAJOR.MINOR, as project() in the top CMakeLists.txt names it) as text in the strings and
as MAJOR,MINOR,0,0 in the fixed part, U.S. English UTF-16 strings, NAME as product and
internal name and NAME.exe as the original file name, a description, and a copyright
line that the program's own banner prints as its second line, after its fixed "Version 1.00".
No time stamps, so that the program stays byte-for-byte reproducible."""

import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD
VFT_APP = 1


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        for index in range(sections):
            header = optional + optional_size + 40 * index
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, header + 8)
            self.sections.append((rva, max(size, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x in no section" % rva)

    def resource_directory(self, offset):
        """Entries of the resource directory at OFFSET (from the section's start) and
        its time stamp: [(id, is_directory, offset)], stamp."""
        base = self.offset(self.resource_rva)
        stamp, named, ids = struct.unpack_from("<4xI4xHH", self.data, base + offset)
        entries = []
        for index in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * index)
            entries.append((name, bool(target & 0x80000000), target & 0x7FFFFFFF))
        return entries, stamp

    def version_resources(self):
        """[(language, bytes)] of every RT_VERSION resource, and every directory stamp seen."""
        if self.resource_size == 0:
            return [], []
        found, stamps = [], []
        types, stamp = self.resource_directory(0)
        stamps.append(stamp)
        for type_id, _, names_offset in types:
            if type_id != RT_VERSION:
                continue
            names, stamp = self.resource_directory(names_offset)
            stamps.append(stamp)
            for _, _, languages_offset in names:
                languages, stamp = self.resource_directory(languages_offset)
                stamps.append(stamp)
                for language, _, entry in languages:
                    rva, size = struct.unpack_from(
                        "<II", self.data, self.offset(self.resource_rva) + entry)
                    start = self.offset(rva)
                    found.append((language, self.data[start:start + size]))
        return found, stamps


def align4(position):
    return (position + 3) & ~3


def parse_node(data, position):
    """One VS_VERSIONINFO-style node: (key, value, children); strings come back decoded."""
    length, value_length, text = struct.unpack_from("<HHH", data, position)
    end = position + length
    key_end = position + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[position + 6:key_end].decode("utf-16-le")
    cursor = align4(key_end + 2)
    size = value_length * 2 if text else value_length
    value = data[cursor:cursor + size]
    if text:
        value = value.decode("utf-16-le").rstrip("\0")
    cursor = align4(cursor + size)
    children = []
    while cursor < end:
        child = parse_node(data, cursor)
        children.append(child)
        cursor = align4(cursor + struct.unpack_from("<H", data, cursor)[0])
    return key, value, children


def check(exe, name, version):
    data = open(exe, "rb").read()
    pe = Pe(data)
    resources, stamps = pe.version_resources()
    if len(resources) != 1:
        return ["%d version resources, expected one" % len(resources)]
    problems = []
    if any(stamps):
        problems.append("resource directory time stamps %s, expected 0" % stamps)
    language, resource = resources[0]
    key, fixed, children = parse_node(resource, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        return ["no VS_VERSION_INFO with its fixed part"]
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, _, file_type, _,
     date_ms, date_ls) = struct.unpack("<13I", fixed)
    if signature != FIXED_SIGNATURE:
        problems.append("fixed part's signature %#x" % signature)
    major, minor = (int(part) for part in version.split("."))
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        if (ms, ls) != (major << 16 | minor, 0):
            problems.append("%s version %d.%d.%d.%d, expected %d.%d.0.0"
                            % (what, ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF, major, minor))
    if flags or file_type != VFT_APP or date_ms or date_ls:
        problems.append("flags %#x, type %d, date %#x:%#x; expected 0, an application, no date"
                        % (flags, file_type, date_ms, date_ls))

    blocks = {child[0]: child for child in children}
    tables = blocks.get("StringFileInfo", (None, None, []))[2]
    translations = blocks.get("VarFileInfo", (None, None, []))[2]
    if language != 0x0409 or [table[0].upper() for table in tables] != ["040904B0"]:
        problems.append("language %#x, string tables %s; expected U.S. English, UTF-16"
                        % (language, [table[0] for table in tables]))
    if [(t[0], t[1]) for t in translations] != [("Translation", struct.pack("<HH", 0x0409, 1200))]:
        problems.append("translation %s, expected U.S. English, UTF-16" % translations)
    strings = {key: value for key, value, _ in tables[0][2]} if tables else {}
    expected = {"ProductName": name, "InternalName": name, "OriginalFilename": name + ".exe",
                "FileVersion": version, "ProductVersion": version}
    for field, value in expected.items():
        if strings.get(field) != value:
            problems.append("%s is %r, expected %r" % (field, strings.get(field), value))
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    copyright_line = strings.get("LegalCopyright", "")
    # The banner's first line ends in its fixed "Version 1.00", whatever the release.
    banner_lines = ("Version 1.00\r\n%s\r\n" % copyright_line).encode("ascii", "replace")
    if not copyright_line.startswith("Copyright") or banner_lines not in data:
        problems.append("LegalCopyright %r is not the banner's second line" % copyright_line)
    unexpected = set(strings) - set(expected) - {"FileDescription", "LegalCopyright"}
    if unexpected:
        problems.append("unexpected fields %s" % sorted(unexpected))
    print("%s: %s" % (exe, strings))
    return problems


def main():
    exe, name, version = sys.argv[1:]
    problems = check(exe, name, version)
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
