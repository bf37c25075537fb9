#!/usr/bin/env python3
"""Inspects the built NvmeDxe image and its FFS file and fails when a property
the DXE core or an integrator relies on is missing.

The image must be a relocatable PE32+ image for AMD64 with subsystem 11 (EFI
boot-service driver), enter at NvmeDxeEntry, carry a relocation directory of DIR64 fixups (its entry's
address at least),
import nothing, have no TLS and no static-constructor sections, and reach the
controller only through PCI I/O: no port I/O instruction anywhere. The FFS
file must be a DXE driver file (type 0x07) holding exactly this image, the UI
name NvmeDxe, and no depex section (the DXE core then waits for every
architectural protocol).
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "tools"))
import fvtool  # noqa: E402
from inspect_image import CONSTRUCTOR_SECTION, ImageChecks, instructions  # noqa: E402

PORT_IO = re.compile(r"^(in|out|ins|outs)[bwl]?\b")
FFS_GUID = "296522e4-234f-43df-b4ca-42f981469468"


class DxeInspection(ImageChecks):
    def image(self):
        text, number = self.file_headers()

        self.check(number("Magic") == 0x20B, "PE32+ (optional-header magic 0x20B)")
        self.check("IMAGE_FILE_MACHINE_AMD64" in text, "machine AMD64")
        self.check(re.search(r"Subsystem: \w+ \(0xB\)", text) is not None, "subsystem EFI boot-service driver (11)")
        self.check("IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE" in text, "dynamic base (the loader may relocate it)")
        self.check("IMAGE_FILE_RELOCS_STRIPPED" not in text, "relocations not stripped")
        self.check(number("ImportTableRVA") == 0 and number("IATRVA") == 0 and number("DelayImportDescriptorRVA") == 0,
                   "no import, import-address or delay-load table")
        self.check(number("TLSTableRVA") == 0, "no TLS directory")
        sections = self.run(self.args.readobj, "--sections", self.args.image)
        names = re.findall(r"^\s*Name: (\S+)", sections, re.M)
        self.check(not [n for n in names if CONSTRUCTOR_SECTION.match(n)], "no static-constructor or TLS sections")
        relocs = self.run(self.args.readobj, "--coff-basereloc", self.args.image)
        kinds = [k for k in re.findall(r"^\s*Type: (\w+)", relocs, re.M) if k != "ABSOLUTE"]
        # At least the entry's own address (gNvmeDxeEntryAddress), which the
        # entry checks: the image carries a relocation directory whatever
        # else it holds (check_relocations.py shows they cover every one).
        self.check(number("BaseRelocationTableRVA") > 0 and number("BaseRelocationTableSize") > 0,
                   "base relocation directory present")
        self.check(len(kinds) > 0 and all(k == "DIR64" for k in kinds) and ".reloc" in names,
                   f"base relocations are DIR64 fixups in .reloc ({len(kinds)} found)")

        entry, base = number("AddressOfEntryPoint"), number("ImageBase")
        named = None
        with open(self.args.map) as handle:
            for line in handle:
                match = re.match(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+NvmeDxeEntry\s+([0-9a-f]{16})\s", line)
                if match:
                    named = int(match.group(1), 16) - base
        self.check(named == entry, f"AddressOfEntryPoint {entry:#x} is NvmeDxeEntry")

        listing = instructions(self.run(self.args.objdump, "-d", "--no-show-raw-insn", self.args.image))
        port_io = [line for line in listing if PORT_IO.match(line)]
        self.check(listing and not port_io, f"no port I/O instruction in {len(listing)} instructions"
                   + (f" (found {port_io[:3]})" if port_io else ""))

    def ffs(self):
        pe32 = open(self.args.image, "rb").read()
        ffs = fvtool.read_ffs_file(self.args.ffs)
        self.check(str(ffs.name) == FFS_GUID, f"FFS file name {ffs.name}")
        self.check(ffs.file_type == fvtool.FILE_TYPE_BY_NAME["dxe"], "FFS type DRIVER (0x07)")
        sections = {s[0]: ffs.body[s[1] + s[2]:s[1] + s[3]] for s in fvtool.parse_sections(ffs.body)}
        self.check(sections.get(fvtool.SECTION_PE32) == pe32, "its PE32 section is NvmeDxe.efi byte for byte")
        self.check(fvtool.ui_name(ffs) == "NvmeDxe", "UI name NvmeDxe")
        self.check(fvtool.SECTION_DXE_DEPEX not in sections, "no depex section")

    def main(self):
        self.image()
        self.ffs()
        print(f"info image size {os.path.getsize(self.args.image)} bytes")
        if self.failures:
            print(f"{len(self.failures)} propert{'y' if len(self.failures) == 1 else 'ies'} missing")
            return 1
        return 0


def parse():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--ffs", required=True)
    parser.add_argument("--readobj", default="llvm-readobj-16")
    parser.add_argument("--objdump", default="llvm-objdump-16")
    return parser.parse_args()


if __name__ == "__main__":
    sys.exit(DxeInspection(parse()).main())
