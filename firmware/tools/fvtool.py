#!/usr/bin/env python3
"""Firmware-volume tool: build FFS files and insert them into the DXE volume
of a flash image whose main volume is LZMA-compressed.

Layout handled (PI firmware volumes, FFS2):

  flash image
    FV (main, compact)               at offset 0
      FFS file, type FIRMWARE_VOLUME_IMAGE
        GUID-defined section, LZMA   13-byte "LZMA alone" header
          FV image section  -> PEI volume
          FV image section  -> DXE volume   <- files are added here

Only the Python 3 standard library is used.

Commands:
  list IMAGE                         show volumes, files and sections
  mkffs --type smm|dxe|app ...       wrap a PE32+ image into an FFS file
  depex GUID... -o FILE              write a dependency expression (raw, no section header)
  section --ui NAME | --version TEXT [--build-number N] -o FILE
                                     write one leaf section (header included)
  insert IMAGE OUT FFS...            add FFS files to the DXE volume
  remove IMAGE OUT UI...             drop files of the DXE volume by UI name
  roundtrip IMAGE OUT                decompress and recompress, no change
"""

import argparse
import lzma
import struct
import sys
import uuid

# ---- constants from the PI firmware-volume format ---------------------------

FV_SIGNATURE = b"_FVH"
FFS2_GUID = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")
FFS3_GUID = uuid.UUID("5473c07a-3dcb-4dca-bd6f-1e9689e7349a")
LZMA_SECTION_GUID = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf")

FVB2_ERASE_POLARITY = 0x00000800

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA

# File state bits; a complete file has all three set.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04

FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE",
    0x05: "DXE_CORE", 0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER",
    0x09: "APPLICATION", 0x0A: "SMM", 0x0B: "FIRMWARE_VOLUME_IMAGE",
    0x0C: "COMBINED_SMM_DXE", 0x0D: "SMM_CORE", 0xF0: "PAD",
}
FILE_TYPE_BY_NAME = {"dxe": 0x07, "app": 0x09, "smm": 0x0A, "freeform": 0x02}

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_SMM_DEPEX = 0x1C

# Dependency-expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

# LZMA1 parameters the firmware's decoder accepts: a 16 MiB dictionary and the
# classic literal/position settings. The header's size field must hold the
# true unpacked size; the encoder writes "unknown" there.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 16 << 20, "lc": 3, "lp": 0, "pb": 2}]
LZMA_HEADER_SIZE = 13


class FvError(Exception):
    pass


def align(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    return sum(struct.unpack_from("<%dH" % (len(data) // 2), data)) & 0xFFFF


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


# ---- sections -----------------------------------------------------------------

def section_header(section_type, body_length):
    total = 4 + body_length
    if total >= 0xFFFFFF:
        return struct.pack("<I", 0xFFFFFF | (section_type << 24)) + struct.pack("<I", 8 + body_length)
    return struct.pack("<I", total | (section_type << 24))


def make_section(section_type, body):
    return section_header(section_type, len(body)) + body


def parse_sections(data):
    """Return a list of (type, offset, header_length, total_length) in a section stream."""
    result = []
    offset = 0
    while offset + 4 <= len(data):
        word, = struct.unpack_from("<I", data, offset)
        size, stype = word & 0xFFFFFF, word >> 24
        header = 4
        if size == 0xFFFFFF:
            size, = struct.unpack_from("<I", data, offset + 4)
            header = 8
        if size < header or offset + size > len(data):
            raise FvError("section at 0x%x has a bad size 0x%x" % (offset, size))
        result.append((stype, offset, header, size))
        offset = align(offset + size, 4)
    return result


def depex(guids):
    """A dependency expression requiring every protocol in guids (TRUE if none)."""
    if not guids:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for index, text in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid_bytes(text)
        if index > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def ui_section(name):
    return make_section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def version_section(text, build_number=0):
    """A version section: the 16-bit build number, then the version as a NUL-terminated UCS-2 string."""
    if not 0 <= build_number <= 0xFFFF:
        raise FvError("build number %d does not fit 16 bits" % build_number)
    return make_section(SECTION_VERSION, struct.pack("<H", build_number) + (text + "\0").encode("utf-16-le"))


# ---- FFS files ----------------------------------------------------------------

class FfsFile:
    def __init__(self, name, file_type, attributes, body, state=None):
        self.name = name            # uuid.UUID
        self.file_type = file_type
        self.attributes = attributes
        self.body = body            # bytes after the header
        self.state = state

    def encode(self, erase_polarity):
        large = len(self.body) + 24 >= 0xFFFFFF
        attributes = self.attributes & ~FFS_ATTRIB_LARGE_FILE
        header_length = 24
        if large:
            attributes |= FFS_ATTRIB_LARGE_FILE
            header_length = 32
        total = header_length + len(self.body)
        header = bytearray(header_length)
        header[0:16] = self.name.bytes_le
        header[18] = self.file_type
        header[19] = attributes
        if large:
            header[20:23] = b"\0\0\0"
            struct.pack_into("<Q", header, 24, total)
        else:
            header[20:23] = total.to_bytes(3, "little")
        # The header checksum covers the header with the state and the file
        # checksum counted as zero.
        header[16] = 0
        header[17] = 0
        header[23] = 0
        header[16] = (-sum8(header)) & 0xFF
        if attributes & FFS_ATTRIB_CHECKSUM:
            header[17] = (-sum8(self.body)) & 0xFF
        else:
            header[17] = FFS_FIXED_CHECKSUM
        state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
        header[23] = (~state & 0xFF) if erase_polarity else state
        return bytes(header) + self.body

    @staticmethod
    def decode(data, offset):
        if len(data) - offset < 24:
            raise FvError("truncated file header at 0x%x" % offset)
        name = uuid.UUID(bytes_le=bytes(data[offset:offset + 16]))
        file_type = data[offset + 18]
        attributes = data[offset + 19]
        size = int.from_bytes(data[offset + 20:offset + 23], "little")
        header_length = 24
        if attributes & FFS_ATTRIB_LARGE_FILE:
            size, = struct.unpack_from("<Q", data, offset + 24)
            header_length = 32
        if size < header_length or offset + size > len(data):
            raise FvError("file %s at 0x%x has a bad size 0x%x" % (name, offset, size))
        header = bytearray(data[offset:offset + header_length])
        check = header[:]
        check[17] = 0
        check[23] = 0
        if sum8(check) != 0:
            raise FvError("file %s at 0x%x has a bad header checksum" % (name, offset))
        body = bytes(data[offset + header_length:offset + size])
        return FfsFile(name, file_type, attributes, body, header[23]), size


def ui_name(ffs):
    """The file's user-interface name, or "" when it has none."""
    try:
        for stype, offset, header, size in parse_sections(ffs.body):
            if stype == SECTION_USER_INTERFACE:
                return ffs.body[offset + header:offset + size].decode("utf-16-le").rstrip("\0")
    except FvError:
        pass
    return ""


def make_ffs(file_type, name, pe32, depex_guids=None, ui=None, depex_type=None, version=None, build_number=0):
    sections = []
    if depex_type is not None:
        sections.append(make_section(depex_type, depex(depex_guids or [])))
    sections.append(make_section(SECTION_PE32, pe32))
    if ui:
        sections.append(ui_section(ui))
    if version:
        sections.append(version_section(version, build_number))
    body = b""
    for section in sections:
        body = body + b"\0" * (align(len(body), 4) - len(body)) + section
    return FfsFile(uuid.UUID(name), file_type, 0, body)


def read_ffs_file(path):
    data = open(path, "rb").read()
    ffs, size = FfsFile.decode(data, 0)
    if size != len(data):
        raise FvError("%s: file size 0x%x does not match its header (0x%x)" % (path, len(data), size))
    return ffs


# ---- firmware volumes ---------------------------------------------------------

class FirmwareVolume:
    """One firmware volume: its header bytes, its files and its length."""

    def __init__(self, data):
        data = bytes(data)
        if data[0x28:0x2C] != FV_SIGNATURE:
            raise FvError("no firmware volume signature")
        self.length, = struct.unpack_from("<Q", data, 0x20)
        self.attributes, self.header_length, _, ext_offset = struct.unpack_from("<IHHH", data, 0x2C)
        if self.length > len(data) or self.header_length > self.length:
            raise FvError("firmware volume length 0x%x exceeds its data (0x%x)" % (self.length, len(data)))
        self.fs_guid = uuid.UUID(bytes_le=data[0x10:0x20])
        if self.fs_guid not in (FFS2_GUID, FFS3_GUID):
            raise FvError("unknown file system %s" % self.fs_guid)
        if sum16(data[:self.header_length]) != 0:
            raise FvError("firmware volume header checksum is wrong")
        self.erase_polarity = bool(self.attributes & FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        start = self.header_length
        if ext_offset:
            ext_size, = struct.unpack_from("<I", data, ext_offset + 16)
            start = ext_offset + ext_size
        self.files_start = align(start, 8)
        self.prefix = data[:self.files_start]
        self.files = []
        offset = self.files_start
        while offset + 24 <= self.length:
            if all(b == self.erased for b in data[offset:offset + 24]):
                break
            ffs, size = FfsFile.decode(data, offset)
            self.files.append(ffs)
            offset = align(offset + size, 8)
        self.used = offset

    def find_file(self, file_type):
        return [f for f in self.files if f.file_type == file_type]

    def remove_by_ui(self, name):
        """Drops the files whose user-interface name is name; answers how many went."""
        kept = [f for f in self.files if ui_name(f) != name]
        removed = len(self.files) - len(kept)
        self.files = kept
        return removed

    def add(self, ffs):
        if any(f.name == ffs.name for f in self.files):
            raise FvError("a file named %s is already in the volume" % ffs.name)
        self.files.append(ffs)

    def encode(self):
        out = bytearray(self.prefix)
        for ffs in self.files:
            out += bytes([self.erased]) * (align(len(out), 8) - len(out))
            out += ffs.encode(self.erase_polarity)
        if len(out) > self.length:
            raise FvError("volume overflows by 0x%x bytes" % (len(out) - self.length))
        self.used = len(out)
        out += bytes([self.erased]) * (self.length - len(out))
        # The header checksum makes the 16-bit sum of the header zero.
        struct.pack_into("<H", out, 0x32, 0)
        struct.pack_into("<H", out, 0x32, (-sum16(out[:self.header_length])) & 0xFFFF)
        return bytes(out)

    def free_space(self):
        return self.length - self.used


# ---- LZMA GUID-defined section -------------------------------------------------

def lzma_decompress(payload):
    if len(payload) < LZMA_HEADER_SIZE:
        raise FvError("LZMA payload is too short")
    unpacked_size, = struct.unpack_from("<Q", payload, 5)
    data = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(payload)
    if len(data) < unpacked_size:
        raise FvError("LZMA payload unpacks to 0x%x bytes, header says 0x%x" % (len(data), unpacked_size))
    return data[:unpacked_size]


def lzma_compress(data):
    packed = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    struct.pack_into("<Q", packed, 5, len(data))
    return bytes(packed)


class CompressedImage:
    """A flash image whose first volume holds the compressed PEI and DXE volumes."""

    def __init__(self, data):
        self.data = bytes(data)
        self.main = FirmwareVolume(self.data)
        volume_files = self.main.find_file(0x0B)
        if len(volume_files) != 1:
            raise FvError("expected one volume-image file in the main volume, found %d" % len(volume_files))
        self.container = volume_files[0]
        sections = parse_sections(self.container.body)
        guided = [s for s in sections if s[0] == SECTION_GUID_DEFINED]
        if len(guided) != 1:
            raise FvError("expected one GUID-defined section in the volume-image file")
        stype, offset, header, size = guided[0]
        body = self.container.body[offset:offset + size]
        self.guid = uuid.UUID(bytes_le=body[header:header + 16])
        if self.guid != LZMA_SECTION_GUID:
            raise FvError("GUID-defined section %s is not LZMA" % self.guid)
        data_offset, self.guided_attributes = struct.unpack_from("<HH", body, header + 16)
        self.guided_extra = body[header + 20:data_offset]
        self.properties = body[data_offset:data_offset + 5]
        self.inner = bytearray(lzma_decompress(body[data_offset:size]))
        self.volumes = []      # (section offset, body offset, FirmwareVolume)
        for itype, ioffset, iheader, isize in parse_sections(bytes(self.inner)):
            if itype == SECTION_FV_IMAGE:
                fv = FirmwareVolume(self.inner[ioffset + iheader:ioffset + isize])
                self.volumes.append((ioffset + iheader, isize - iheader, fv))

    def dxe_volume(self):
        """The inner volume that holds DXE drivers (the one with a DXE core)."""
        for offset, length, fv in self.volumes:
            if fv.find_file(0x05):
                return offset, length, fv
        raise FvError("no inner volume holds a DXE core")

    def rebuild(self):
        inner = bytearray(self.inner)
        for offset, length, fv in self.volumes:
            encoded = fv.encode()
            if len(encoded) != length:
                raise FvError("inner volume changed size")
            inner[offset:offset + length] = encoded
        packed = lzma_compress(bytes(inner))
        # GUID-defined section: common header, GUID, data offset, attributes.
        guided_body = self.guid.bytes_le + struct.pack("<HH", 0, self.guided_attributes) + self.guided_extra
        header = section_header(SECTION_GUID_DEFINED, len(guided_body) + len(packed))
        data_offset = len(header) + len(guided_body)
        guided_body = self.guid.bytes_le + struct.pack("<HH", data_offset, self.guided_attributes) + self.guided_extra
        section = header + guided_body + packed
        self.container.body = section
        main = self.main.encode()
        return main + self.data[self.main.length:]


# ---- commands -----------------------------------------------------------------

def describe_volume(fv, indent):
    pad = " " * indent
    print("%sFV %s length 0x%x, files 0x%x used, 0x%x free" %
          (pad, fv.fs_guid, fv.length, fv.used, fv.length - fv.used))
    for ffs in fv.files:
        ui = ui_name(ffs)
        print("%s  %s %-22s 0x%06x %s" % (pad, ffs.name, FILE_TYPES.get(ffs.file_type, hex(ffs.file_type)),
                                          len(ffs.body), ui))


def command_list(args):
    image = CompressedImage(open(args.image, "rb").read())
    describe_volume(image.main, 0)
    for offset, length, fv in image.volumes:
        print("inner volume at 0x%x:" % offset)
        describe_volume(fv, 2)
    return 0


def command_mkffs(args):
    file_type = FILE_TYPE_BY_NAME[args.type]
    depex_type = None
    if args.type == "smm":
        depex_type = SECTION_SMM_DEPEX
    elif args.type == "dxe" and args.depex:
        depex_type = SECTION_DXE_DEPEX
    pe32 = open(args.pe32, "rb").read()
    if pe32[:2] != b"MZ":
        raise FvError("%s is not a PE image" % args.pe32)
    ffs = make_ffs(file_type, args.guid, pe32, args.depex, args.ui, depex_type, args.version, args.build_number)
    with open(args.output, "wb") as out:
        out.write(ffs.encode(erase_polarity=True))
    return 0


def command_depex(args):
    with open(args.output, "wb") as out:
        out.write(depex(args.guids))
    return 0


def command_section(args):
    if (args.ui is None) == (args.version is None):
        raise FvError("section: give exactly one of --ui NAME or --version TEXT")
    if args.ui is not None:
        data = ui_section(args.ui)
    else:
        data = version_section(args.version, args.build_number)
    with open(args.output, "wb") as out:
        out.write(data)
    return 0


def command_insert(args):
    image = CompressedImage(open(args.image, "rb").read())
    _, _, dxe = image.dxe_volume()
    for path in args.ffs:
        dxe.add(read_ffs_file(path))
    result = image.rebuild()
    # Parse what was written: a corrupt product fails here, not at boot.
    check = CompressedImage(result)
    names = {f.name for f in check.dxe_volume()[2].files}
    for path in args.ffs:
        if read_ffs_file(path).name not in names:
            raise FvError("%s did not survive the rebuild" % path)
    with open(args.output, "wb") as out:
        out.write(result)
    print("%s: %d file(s) added, DXE volume 0x%x bytes free" % (args.output, len(args.ffs), dxe.free_space()))
    return 0


def command_remove(args):
    image = CompressedImage(open(args.image, "rb").read())
    _, _, dxe = image.dxe_volume()
    for name in args.ui:
        if dxe.remove_by_ui(name) == 0:
            raise FvError("no file named %s in the DXE volume" % name)
    result = image.rebuild()
    with open(args.output, "wb") as out:
        out.write(result)
    print("%s: %d file(s) removed" % (args.output, len(args.ui)))
    return 0


def command_roundtrip(args):
    image = CompressedImage(open(args.image, "rb").read())
    result = image.rebuild()
    with open(args.output, "wb") as out:
        out.write(result)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("list")
    p.add_argument("image")
    p.set_defaults(run=command_list)
    p = sub.add_parser("mkffs")
    p.add_argument("--type", choices=sorted(FILE_TYPE_BY_NAME), required=True)
    p.add_argument("--guid", required=True, help="file name GUID")
    p.add_argument("--pe32", required=True)
    p.add_argument("--ui", help="user-interface name")
    p.add_argument("--depex", action="append", default=[], metavar="GUID",
                   help="protocol the module needs at load (repeatable; SMM files with none get TRUE)")
    p.add_argument("--version", help="version string of a version section")
    p.add_argument("--build-number", type=int, default=0, help="build number of the version section (default 0)")
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=command_mkffs)
    p = sub.add_parser("depex")
    p.add_argument("guids", nargs="*", metavar="GUID", help="protocols required (none: TRUE)")
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=command_depex)
    p = sub.add_parser("section")
    p.add_argument("--ui", help="user-interface name")
    p.add_argument("--version", help="version string")
    p.add_argument("--build-number", type=int, default=0)
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=command_section)
    p = sub.add_parser("insert")
    p.add_argument("image")
    p.add_argument("output")
    p.add_argument("ffs", nargs="+")
    p.set_defaults(run=command_insert)
    p = sub.add_parser("remove")
    p.add_argument("image")
    p.add_argument("output")
    p.add_argument("ui", nargs="+", help="user-interface name of a file to drop (fvtool.py list shows them)")
    p.set_defaults(run=command_remove)
    p = sub.add_parser("roundtrip")
    p.add_argument("image")
    p.add_argument("output")
    p.set_defaults(run=command_roundtrip)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (FvError, OSError, lzma.LZMAError) as error:
        print("fvtool: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
