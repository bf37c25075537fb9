#!/usr/bin/env python3
"""Inspects a built NvmeSmm image and fails when a property that an SMM core
relies on is missing.

The image must be a relocatable PE32+ image for AMD64 with subsystem 12, enter
at ModuleEntry, carry DIR64 base relocations, import nothing, have no TLS and
no static-constructor sections (nothing may run before ModuleEntry), read the
PM timer at the port it was built for, and reach controller registers with
single inline loads and stores.
"""

import argparse
import glob
import os
import re
import struct
import subprocess
import sys

EFI_RUNTIME_DRIVER = 0xC
# Sections that hold work for a C runtime to do before the entry point.
CONSTRUCTOR_SECTION = re.compile(r"^(\.CRT|\.ctors|\.dtors|\.init|\.fini|\.tls)")
# Register accessors: they must be inlined everywhere, never emitted.
ACCESSOR = re.compile(r"(Read|Write)Controller32|Mmio(Read|Write)32")
# A 32-bit store of a register to memory, the shape of a doorbell write.
STORE32 = re.compile(r"^\s*movl\s+%(e[a-d]x|e[sd]i|ebp|r\d+d),\s*(-?0x[0-9a-f]+)?\(%r\w+(,%r\w+(,\d)?)?\)$")
CALL = re.compile(r"^\s*callq?\s")


def instructions(listing):
    """The instructions of an objdump listing, without addresses or comments."""
    return [re.sub(r"\s+", " ", line.split(":", 1)[1].split("#", 1)[0]).strip()
            for line in listing.splitlines() if re.match(r"^\s*[0-9a-f]+:\s", line)]


class ImageChecks:
    """What every image inspection shares: running the LLVM tools, recording
    each check, and the header fields llvm-readobj prints."""

    def __init__(self, args):
        self.args = args
        self.failures = []

    def run(self, *command):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"FAIL: {' '.join(command)} exited {result.returncode}:\n{result.stderr}")
        return result.stdout

    def check(self, condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            self.failures.append(what)

    def file_headers(self):
        """The readobj header listing, and a lookup of its numeric fields (-1 when absent)."""
        text = self.run(self.args.readobj, "--file-headers", self.args.image)
        fields = {}
        for name, value in re.findall(r"^\s*(\w+): (0x[0-9A-Fa-f]+|\S+)", text, re.M):
            fields.setdefault(name, value)  # the optional header comes before the DOS header

        def number(name):
            return int(fields.get(name, "-1"), 0)
        return text, number


class Inspection(ImageChecks):
    # ---- headers -------------------------------------------------------------------
    def headers(self):
        text, number = self.file_headers()

        self.check(number("Magic") == 0x20B, "PE32+ (optional-header magic 0x20B)")
        self.check("IMAGE_FILE_MACHINE_AMD64" in text, "machine AMD64")
        self.check(re.search(r"Subsystem: \w+ \(0xC\)", text) is not None, "subsystem EFI runtime driver (12)")
        self.check("IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE" in text, "dynamic base (the loader may relocate it)")
        self.check("IMAGE_FILE_RELOCS_STRIPPED" not in text, "relocations not stripped")
        self.check(number("ImportTableRVA") == 0 and number("ImportTableSize") == 0, "empty import directory")
        self.check(number("IATRVA") == 0 and number("IATSize") == 0, "no import address table")
        self.check(number("DelayImportDescriptorRVA") == 0, "no delay-load imports")
        self.check(number("TLSTableRVA") == 0 and number("TLSTableSize") == 0, "no TLS directory")
        self.check(number("BaseRelocationTableRVA") > 0 and number("BaseRelocationTableSize") > 0,
                   "base relocation directory present")
        return number("AddressOfEntryPoint"), number("ImageBase")

    def sections(self):
        text = self.run(self.args.readobj, "--sections", self.args.image)
        names = re.findall(r"^\s*Name: (\S+)", text, re.M)
        self.check(".reloc" in names, ".reloc section present")
        constructors = [n for n in names if CONSTRUCTOR_SECTION.match(n)]
        self.check(not constructors, "no static-constructor or TLS sections" +
                   (f" (found {', '.join(constructors)})" if constructors else ""))
        return names

    def relocations(self):
        text = self.run(self.args.readobj, "--coff-basereloc", self.args.image)
        kinds = re.findall(r"^\s*Type: (\w+)", text, re.M)
        fixups = [k for k in kinds if k != "ABSOLUTE"]  # ABSOLUTE entries only pad a block
        self.check(len(fixups) > 0 and all(k == "DIR64" for k in fixups),
                   f"base relocations are DIR64 fixups ({len(fixups)} found, kinds {sorted(set(kinds))})")

    def imports(self):
        text = self.run(self.args.readobj, "--coff-imports", self.args.image)
        self.check("Import {" not in text and "DelayImport {" not in text, "imports no DLL")

    # ---- map file ------------------------------------------------------------------
    def symbols(self, image_base):
        """Public symbols of the map: name -> RVA, in address order."""
        table = {}
        with open(self.args.map) as handle:
            for line in handle:
                match = re.match(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})\s", line)
                if match:
                    table[match.group(1)] = int(match.group(2), 16) - image_base
        return table

    @staticmethod
    def find(table, name):
        """The RVA of a routine by its source name, plain or C++-decorated."""
        for symbol, rva in table.items():
            if symbol == name or symbol.startswith("?" + name + "@@"):
                return rva
        return None

    def disassemble(self, start, stop, image_base):
        text = self.run(self.args.objdump, "-d", "--no-show-raw-insn",
                        f"--start-address={image_base + start:#x}", f"--stop-address={image_base + stop:#x}",
                        self.args.image)
        return instructions(text)

    def routine(self, table, name, image_base, depth=2):
        """A routine's instructions and those of the routines it calls, to
        `depth` levels. Internal routines are not in the map: a body then
        reaches to the next public symbol, which only ever adds code."""
        start = self.find(table, name)
        if start is None:
            return None
        starts = sorted(set(table.values()))
        seen, body, pending = set(), [], [(start, 0)]
        while pending:
            rva, level = pending.pop()
            if rva in seen:
                continue
            seen.add(rva)
            later = [s for s in starts if s > rva]
            code = self.disassemble(rva, later[0] if later else rva + 0x1000, image_base)
            body += code
            if level < depth:
                for instruction in code:
                    # Calls, and tail calls: jumps to the start of another routine.
                    target = re.match(r"^(callq?|jmpq?)\s+0x([0-9a-f]+)", instruction)
                    if target:
                        callee = int(target.group(2), 16) - image_base
                        if target.group(1).startswith("call") or callee in starts:
                            pending.append((callee, level + 1))
        return body

    # ---- register access -------------------------------------------------------------
    def objects_and_accessors(self, table, image_base):
        objects = sorted(glob.glob(os.path.join(self.args.objects, "**", "*.obj"), recursive=True))
        self.check(len(objects) > 0, f"image objects found under {self.args.objects}")
        # The linker may merge constructor sections into .rdata, or drop them
        # as unreferenced and leave the variable silently unconstructed: the
        # objects are where a dynamic initializer shows for sure.
        constructors = []
        for obj in objects:
            for name in re.findall(r"^\s*\d+\s+(\S+)", self.run(self.args.objdump, "-h", obj), re.M):
                if CONSTRUCTOR_SECTION.match(name):
                    constructors.append(f"{os.path.basename(obj)}: {name}")
        self.check(not constructors, "no static-constructor or TLS section in any image object" +
                   (f" (found {'; '.join(constructors)})" if constructors else ""))
        emitted = []
        for obj in objects:
            for line in self.run(self.args.nm, "--defined-only", obj).splitlines():
                if ACCESSOR.search(line):
                    emitted.append(f"{os.path.basename(obj)}: {line.split()[-1]}")
        self.check(not emitted, "no out-of-line register accessor in any image object" +
                   (f" (found {'; '.join(emitted)})" if emitted else ""))

        run = self.routine(table, "RunNvmeCommand", image_base)
        self.check(run is not None, "RunNvmeCommand present in the image")
        if run is not None:
            self.check(any(STORE32.match(i) for i in run),
                       "RunNvmeCommand rings the doorbell with a direct 32-bit store (in it or its callees)")

        probe = self.run(self.args.objdump, "-d", "--no-show-raw-insn", self.args.probe)
        for name, shape in (("ProbeRingSubmissionDoorbell", "store"), ("ProbeReadStatus", "load")):
            body = re.search(rf"<{name}>:\n((?:\s+[0-9a-f]+:.*\n?)+)", probe)
            code = instructions(body.group(1)) if body else []
            memory = [i for i in code if re.search(r"\(%r\w+\)", i) and not i.startswith("lea")]
            if shape == "store":
                good = len(memory) == 2 and STORE32.match(memory[1]) is not None
            else:
                good = len(memory) == 2 and re.match(r"^movl\s+(-?0x[0-9a-f]+)?\(%r\w+\),\s*%e", memory[1]) is not None
            self.check(bool(code) and good and not any(CALL.match(i) for i in code),
                       f"a register {shape} is one 32-bit mov and no call ({name}: {'; '.join(code)})")

    # ---- PM timer ----------------------------------------------------------------------
    def pm_timer_port(self, table, image_base):
        """Every timer read takes its port from the patchable value, which holds the default."""
        port = int(self.args.pm_timer_port, 0)
        variable = table.get("PcdNvmeSmmPmTimerPort")
        self.check(variable is not None, "the map has the patchable PcdNvmeSmmPmTimerPort")
        if variable is None:
            return
        image = open(self.args.image, "rb").read()
        pe, = struct.unpack_from("<I", image, 0x3C)
        count, = struct.unpack_from("<H", image, pe + 6)
        table_at = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
        held = None
        for index in range(count):
            size, rva, raw_size, raw = struct.unpack_from("<IIII", image, table_at + 40 * index + 8)
            if rva <= variable < rva + min(size, raw_size):
                held = int.from_bytes(image[raw + variable - rva:raw + variable - rva + 2], "little")
        self.check(held == port, f"PcdNvmeSmmPmTimerPort holds the default port {port:#x} (found {held})")
        text = self.run(self.args.objdump, "-d", "--no-show-raw-insn", "--section=.text", self.args.image)
        lines = [line.split(":", 1)[1].strip() for line in text.splitlines() if re.match(r"^\s*[0-9a-f]+:\s", line)]
        reads = [i for i, line in enumerate(lines) if re.match(r"^inl\s+%dx, %eax", line)]
        loads = re.compile(rf"^movzwl\s+-?0x[0-9a-f]+\(%rip\),\s*%edx\s+#\s*0x{image_base + variable:x}$")
        from_variable = [i for i in reads if any(loads.match(lines[j]) for j in range(max(0, i - 3), i))]
        fixed = [i for i in reads if any(re.match(r"^mov[wl]\s+\$0x[0-9a-f]+,\s*%e?dx", lines[j])
                                         for j in range(max(0, i - 3), i))]
        self.check(len(from_variable) >= 2 and not fixed,
                   f"the PM timer is read at the port the patchable value holds ({len(from_variable)} reads through it, "
                   f"{len(fixed)} at a fixed port)")

    def main(self):
        entry, image_base = self.headers()
        names = self.sections()
        self.relocations()
        self.imports()
        table = self.symbols(image_base)
        module_entry = self.find(table, "ModuleEntry")
        where = f"{module_entry:#x}" if module_entry is not None else "not in the map"
        self.check(module_entry == entry, f"AddressOfEntryPoint {entry:#x} is ModuleEntry ({where})")
        self.objects_and_accessors(table, image_base)
        self.pm_timer_port(table, image_base)

        size = os.path.getsize(self.args.image)
        note = "within" if size <= 24 * 1024 else "ABOVE"
        print(f"info image size {size} bytes ({size / 1024:.1f} KiB), {note} the 24 KiB target")
        if self.failures:
            print(f"{len(self.failures)} propert{'y' if len(self.failures) == 1 else 'ies'} missing")
            return 1
        return 0


def parse():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--objects", required=True, help="directory holding the image's object files")
    parser.add_argument("--probe", required=True, help="archive of the register-access probe")
    parser.add_argument("--pm-timer-port", required=True)
    parser.add_argument("--readobj", default="llvm-readobj-16")
    parser.add_argument("--objdump", default="llvm-objdump-16")
    parser.add_argument("--nm", default="llvm-nm-16")
    return parser.parse_args()


if __name__ == "__main__":
    sys.exit(Inspection(parse()).main())
