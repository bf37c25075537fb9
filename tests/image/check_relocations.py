#!/usr/bin/env python3
"""An image's base relocations cover every absolute address it holds, and
nothing else.

The same objects, linked a second time at another base, differ from the
image (linked at base 0) in the absolute addresses only. So every byte of a
loaded section that differs between the two links must lie in a quadword
the image's relocation directory names (DIR64), and every quadword it names
must differ by exactly the difference of the two bases: a loader that applies
the fixups at any base gets what the linker would have written for it. The
directory itself: present, blocks of a valid size, page addresses inside the
image, entries DIR64 or ABSOLUTE (padding) only, each slot inside a loaded
section. The debug directory and the records it points to are left out of the
comparison: the reproducible link derives their identifiers from the output.

usage: check_relocations.py --image X.efi --rebased X-rebased.debug
"""
import argparse
import struct
import sys

IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
REL_ABSOLUTE, REL_DIR64 = 0, 10

failures = []


def check(ok, label):
    print(("ok   " if ok else "FAIL ") + label)
    if not ok:
        failures.append(label)
    return ok


class Image:
    """The loaded view of a PE32+ file: sections placed at their addresses."""

    def __init__(self, path):
        data = open(path, "rb").read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit("%s: not a PE file" % path)
        sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", data, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise SystemExit("%s: not PE32+" % path)
        self.base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.size = struct.unpack_from("<I", data, optional + 56)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        self.sections = {}
        self.memory = bytearray(self.size)
        table = optional + optional_size
        for index in range(sections):
            name, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * index)
            flags = struct.unpack_from("<I", data, table + 40 * index + 36)[0]
            name = name.rstrip(b"\0").decode("ascii", "replace")
            length = min(vsize, raw_size)
            if rva + vsize <= self.size:
                self.memory[rva:rva + length] = data[raw:raw + length]
            self.sections[name] = (rva, vsize, flags)

    def loaded_sections(self):
        """Sections a loader places: not the DWARF ones a debugger reads from the file."""
        return {n: s for n, s in self.sections.items()
                if not n.startswith((".debug", "/")) and (not s[2] & IMAGE_SCN_MEM_DISCARDABLE or n == ".reloc")}

    def relocations(self):
        rva, size = self.directories[5] if len(self.directories) > 5 else (0, 0)
        entries, problems, offset = [], [], rva
        while offset < rva + size:
            page, block = struct.unpack_from("<II", self.memory, offset)
            if block < 8 or block % 4 or offset + block > rva + size:
                problems.append("block at 0x%x has size %d" % (offset, block))
                break
            if page % 4096 or page >= self.size:
                problems.append("block at 0x%x names page 0x%x" % (offset, page))
            for (entry,) in struct.iter_unpack("<H", bytes(self.memory[offset + 8:offset + block])):
                kind, where = entry >> 12, page + (entry & 0xFFF)
                if kind == REL_DIR64:
                    entries.append(where)
                elif kind != REL_ABSOLUTE:
                    problems.append("entry of type %d at 0x%x" % (kind, where))
            offset += block
        return rva, size, entries, problems

    def debug_ranges(self):
        """The debug directory and the records its entries point to."""
        rva, size = self.directories[6] if len(self.directories) > 6 else (0, 0)
        ranges = [(rva, rva + size)]
        for entry in range(rva, rva + size, 28):
            length, address = struct.unpack_from("<II", self.memory, entry + 16)
            if address:
                ranges.append((address, address + length))
        return ranges


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("--rebased", required=True, help="the same objects linked at another base")
    args = parser.parse_args(argv)
    image, rebased = Image(args.image), Image(args.rebased)
    delta = (rebased.base - image.base) % (1 << 64)
    check(image.base == 0 and delta != 0, "the image is linked at base 0, the second link at 0x%x" % rebased.base)

    rva, size, slots, problems = image.relocations()
    check(rva != 0 and size != 0 and ".reloc" in image.sections, "a relocation directory in .reloc (%d bytes)" % size)
    check(not problems, "its blocks and entries are well formed" + ("" if not problems else ": " + "; ".join(problems)))
    loaded = image.loaded_sections()
    inside = lambda where: any(s[0] <= where and where + 8 <= s[0] + s[1] for s in loaded.values())
    check(all(inside(where) for where in slots), "every DIR64 slot (%d) lies inside a loaded section" % len(slots))
    check(rebased.relocations()[2] == slots, "the second link has the same relocations")

    skipped = image.debug_ranges() + rebased.debug_ranges()
    covered = set(b for where in slots for b in range(where, where + 8))
    uncovered = []
    for name, (start, length, _) in sorted(loaded.items(), key=lambda item: item[1][0]):
        if rebased.sections.get(name, (None, None))[:2] != (start, length):
            check(False, "section %s is placed alike in both links" % name)
            continue
        for at in range(start, start + length):
            if image.memory[at] != rebased.memory[at] and at not in covered \
                    and not any(low <= at < high for low, high in skipped):
                uncovered.append(at)
    check(not uncovered, "every byte that differs between the links lies in a relocated quadword" + (
        "" if not uncovered else ": not so at " + ", ".join("0x%x" % a for a in sorted(set(a & ~7 for a in uncovered))[:8])))
    wrong = [where for where in slots
             if (struct.unpack_from("<Q", rebased.memory, where)[0] - struct.unpack_from("<Q", image.memory, where)[0])
             % (1 << 64) != delta]
    check(not wrong, "every relocated quadword differs by the bases' difference" + (
        "" if not wrong else ": not so at " + ", ".join("0x%x" % w for w in wrong[:8])))
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
