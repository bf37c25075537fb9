#!/usr/bin/env python3
"""Patchable PCDs of a binary module: find them in the image, write them into
the .inf, and patch an image the way a platform build patches a binary
module before it wraps it into its FFS file.

A patchable value is a variable of the image named as its PCD (for example
PcdNvmeSmmPmTimerPort). Its type and default are declared in the package's
.dec ([PcdsPatchableInModule]: TokenSpace.Name|Default|Type|Token); the
.inf's [PatchPcd] gives TokenSpace.Name|Value|Offset, the offset being the
value's position in the image file.

Commands:
  inf --template IN --out INF --image X.efi --map X.map --dec X.dec
        fill the template's %PATCH_PCDS% line with one [PatchPcd] entry per
        PCD the .dec declares: its offset (from the map: the symbol's RVA,
        turned into a file offset through the section table) and the value
        the image holds there
  get --inf INF --dec DEC IMAGE
        print each PCD's value as the image holds it
  set --inf INF --dec DEC IMAGE -o OUT NAME=VALUE...
        write the values at the .inf's offsets (the rest of the file is
        copied as it is); refuses a value that does not fit its type, an
        offset outside the image's data, and an image that does not hold the
        .inf's value at an offset it is to patch (an .inf of another build)

Only the Python 3 standard library is used.
"""

import argparse
import re
import struct
import sys

TYPE_SIZES = {"BOOLEAN": 1, "UINT8": 1, "UINT16": 2, "UINT32": 4, "UINT64": 8}


class PcdError(Exception):
    pass


def ini_lines(path, section):
    """The lines of [section] (or [section.X64], ...) of an .inf/.dec, comments dropped."""
    out, inside = [], False
    for raw in open(path, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            names = [name.strip().split(".")[0] for name in line.strip("[]").split(",")]
            inside = section in names
            continue
        if inside:
            out.append(line)
    return out


def dec_pcds(path):
    """{name: (token space, type, default)} of [PcdsPatchableInModule]."""
    out = {}
    for line in ini_lines(path, "PcdsPatchableInModule"):
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 4 or "." not in fields[0]:
            raise PcdError("%s: not a PCD declaration: %s" % (path, line))
        space, name = fields[0].split(".", 1)
        if fields[2] not in TYPE_SIZES:
            raise PcdError("%s: %s has type %s, not one a patch can hold" % (path, name, fields[2]))
        out[name] = (space, fields[2], int(fields[1], 0))
    return out


def inf_pcds(path):
    """{name: (token space, value, offset)} of [PatchPcd]."""
    out = {}
    for line in ini_lines(path, "PatchPcd"):
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 3 or "." not in fields[0]:
            raise PcdError("%s: not a [PatchPcd] entry: %s" % (path, line))
        space, name = fields[0].split(".", 1)
        out[name] = (space, int(fields[1], 0), int(fields[2], 0))
    return out


def pe_sections(image):
    """[(name, rva, virtual size, file offset, raw size)] of a PE32+ image."""
    if image[:2] != b"MZ":
        raise PcdError("not a PE image")
    pe, = struct.unpack_from("<I", image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise PcdError("not a PE image")
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    table = pe + 24 + optional_size
    out = []
    for index in range(count):
        entry = table + 40 * index
        name = image[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<IIII", image, entry + 8)
        out.append((name, rva, virtual_size, raw_pointer, raw_size))
    return out


def file_offset(image, rva, size):
    """The file offset of SIZE bytes at RVA; they must lie in one section's file data."""
    for name, start, virtual_size, raw_pointer, raw_size in pe_sections(image):
        if start <= rva and rva + size <= start + min(virtual_size, raw_size):
            return raw_pointer + rva - start
    raise PcdError("RVA 0x%x (%d bytes) lies in no section's file data" % (rva, size))


def map_symbols(path):
    """{name: RVA} of the public symbols of an lld-link map."""
    text = open(path, encoding="utf-8", errors="replace").read()
    base = re.search(r"Preferred load address is ([0-9a-fA-F]+)", text)
    if base is None:
        raise PcdError("%s: not an lld-link map" % path)
    base = int(base.group(1), 16)
    out = {}
    for match in re.finditer(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s", text, re.M):
        out[match.group(1)] = int(match.group(2), 16) - base
    return out


def read_value(image, offset, kind):
    size = TYPE_SIZES[kind]
    if offset < 0 or offset + size > len(image):
        raise PcdError("offset 0x%x is outside the image" % offset)
    return int.from_bytes(image[offset:offset + size], "little")


def check_in_data(image, offset, kind):
    """The offset must be a value in a section's file data, not in the headers or padding."""
    size = TYPE_SIZES[kind]
    for name, start, virtual_size, raw_pointer, raw_size in pe_sections(image):
        if raw_pointer <= offset and offset + size <= raw_pointer + min(virtual_size, raw_size):
            return
    raise PcdError("offset 0x%x is not in the data of any section" % offset)


def command_inf(args):
    image = open(args.image, "rb").read()
    symbols = map_symbols(args.map)
    entries = []
    for name, (space, kind, default) in sorted(dec_pcds(args.dec).items()):
        if name not in symbols:
            raise PcdError("%s: no symbol %s" % (args.map, name))
        offset = file_offset(image, symbols[name], TYPE_SIZES[kind])
        value = read_value(image, offset, kind)
        if value != default:
            raise PcdError("%s holds 0x%x for %s, the .dec's default is 0x%x" % (args.image, value, name, default))
        entries.append("  %s.%s|0x%X|0x%08X" % (space, name, value, offset))
    template = open(args.template, encoding="utf-8").read()
    if "%PATCH_PCDS%" not in template:
        raise PcdError("%s has no %%PATCH_PCDS%% line" % args.template)
    with open(args.out, "w", encoding="utf-8") as out:
        out.write(template.replace("  %PATCH_PCDS%", "\n".join(entries)).replace("%PATCH_PCDS%", "\n".join(entries)))


def resolved(args):
    declared, listed = dec_pcds(args.dec), inf_pcds(args.inf)
    for name in listed:
        if name not in declared:
            raise PcdError("%s: %s is not declared patchable in %s" % (args.inf, name, args.dec))
    return {name: (declared[name][1], value, offset) for name, (space, value, offset) in listed.items()}


def command_get(args):
    image = open(args.image, "rb").read()
    for name, (kind, value, offset) in sorted(resolved(args).items()):
        print("%s %s 0x%X (offset 0x%X, .inf value 0x%X)" % (name, kind, read_value(image, offset, kind), offset, value))


def command_set(args):
    image = bytearray(open(args.image, "rb").read())
    pcds = resolved(args)
    for assignment in args.values:
        name, _, text = assignment.partition("=")
        if name not in pcds or not text:
            raise PcdError("%s: give NAME=VALUE with a NAME of the .inf's [PatchPcd] (%s)"
                           % (assignment, ", ".join(sorted(pcds))))
        kind, default, offset = pcds[name]
        value = int(text, 0)
        limit = 1 if kind == "BOOLEAN" else (1 << (8 * TYPE_SIZES[kind])) - 1
        if not 0 <= value <= limit:
            raise PcdError("%s is %s: 0x%X does not fit" % (name, kind, value))
        check_in_data(image, offset, kind)
        held = read_value(image, offset, kind)
        if held != default:
            raise PcdError("%s holds 0x%X at 0x%X where the .inf has %s = 0x%X: not the image of this .inf"
                           % (args.image, held, offset, name, default))
        image[offset:offset + TYPE_SIZES[kind]] = value.to_bytes(TYPE_SIZES[kind], "little")
    with open(args.output, "wb") as out:
        out.write(image)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("inf")
    p.add_argument("--template", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--dec", required=True)
    p.set_defaults(run=command_inf)
    p = sub.add_parser("get")
    p.add_argument("--inf", required=True)
    p.add_argument("--dec", required=True)
    p.add_argument("image")
    p.set_defaults(run=command_get)
    p = sub.add_parser("set")
    p.add_argument("--inf", required=True)
    p.add_argument("--dec", required=True)
    p.add_argument("image")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("values", nargs="+", metavar="NAME=VALUE")
    p.set_defaults(run=command_set)
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except (PcdError, OSError, ValueError) as error:
        print("patchpcd: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
