#!/usr/bin/env python3
"""Worst-case stack depth of every routine the SMM core or another driver can
call in NvmeSmm.efi, from the linked image itself.

Frame sizes come from the disassembly of the image (pushes and `sub rsp`
in each routine) and, when the compiler's stack-usage files (.su) of the
image objects are there, are checked against what the compiler reports for
the same routine. The call graph comes from the direct calls and tail jumps
of the disassembly, with the linker map for the routine boundaries.

Indirect calls: a call through a routine table inside the image (the INT13
dispatch table) is followed to every routine the table holds. Every other
indirect call goes through a pointer the platform handed us (SMM System
Table, boot services, protocols): those frames belong to the platform and
count as zero here.

The depth of an entry point counts its return address, its own frame and
the deepest chain below it. Exit status 1 when any entry point exceeds the
budget, when the graph has a cycle (unbounded depth), when a routine sizes
its frame at run time, or when the compiler and the disassembly disagree.
"""
import argparse
import glob
import os
import re
import struct
import subprocess
import sys

# What the SMM core, the boot-phase notifications and other SMM drivers
# reach: the image entry, the hand-off handler, the three notifications, the
# INT13 software-SMI handler, the exported command routine and the two
# routines every published controller record carries.
REQUIRED_ENTRIES = [
    "ModuleEntry",
    "?NvmeInitSmmData@@",
    "?NvmeSmmEndOfDxeCallback@@",
    "?NvmeSmmReadyToBootCallback@@",
    "?NvmeSmmLegacyBootCallback@@",
    "?NvmeInt13SwSmiHandler@@",
    "?RunNvmeCommand@@",
    "?AdminQueueSetup@@",
    "?ControllerStop@@",
]

MAP_LINE = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s+(\S+)\s*$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
DIRECT = re.compile(r"^0x([0-9a-f]+)")
RIP_REF = re.compile(r"#\s*0x([0-9a-f]+)")


def demangle_short(name):
    m = re.match(r"^\?([A-Za-z_0-9]+)@", name)
    return m.group(1) if m else name


def read_map(path):
    """Routines (section 1) and data symbols (other sections), by address."""
    routines, data = {}, {}
    with open(path) as f:
        for line in f:
            m = MAP_LINE.match(line)
            if not m:
                continue
            section, _, name, address, _ = m.groups()
            address = int(address, 16)
            (routines if int(section, 16) == 1 else data)[address] = name
    return routines, data


def read_sections(image):
    """(image base, [(name, virtual address, virtual size, bytes)])."""
    with open(image, "rb") as f:
        blob = f.read()
    pe = struct.unpack_from("<I", blob, 0x3C)[0]
    if blob[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{image}: not a PE image")
    sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", blob, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", blob, optional)[0] != 0x20B:
        raise SystemExit(f"{image}: not PE32+")
    base = struct.unpack_from("<Q", blob, optional + 24)[0]
    out = []
    table = optional + optional_size
    for i in range(sections):
        header = table + 40 * i
        name = blob[header:header + 8].rstrip(b"\0").decode()
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", blob, header + 8)
        data = blob[rawptr:rawptr + min(rawsize, vsize)]
        out.append((name, base + vaddr, vsize, data))
    return base, out


def read_quad(sections, address):
    for _, start, size, data in sections:
        if start <= address and address + 8 <= start + len(data):
            return struct.unpack_from("<Q", data, address - start)[0]
    return None


def disassemble(objdump, image):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", image], check=True, capture_output=True,
                          text=True).stdout
    insns = []
    for line in text.splitlines():
        m = INSN.match(line)
        if m:
            # Keep the operands without objdump's "# imm = ..." remark, but keep
            # the resolved address of a rip-relative operand ("# 0x...").
            operands, _, remark = m.group(3).partition("#")
            remark = remark.strip()
            if remark.startswith("0x"):
                operands = operands.rstrip() + "  # " + remark
            insns.append((int(m.group(1), 16), m.group(2), operands.rstrip()))
    return insns


def read_stack_usage(objects):
    usage = {}
    if not objects:
        return usage
    for path in glob.glob(os.path.join(objects, "**", "*.su"), recursive=True):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) >= 3:
                    name = parts[0].rsplit(":", 1)[-1]
                    usage[name] = (int(parts[1]), parts[2])
    return usage


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--objdump", default="llvm-objdump-16")
    parser.add_argument("--objects", help="object folder of the image build, for the compiler's .su files")
    parser.add_argument("--budget", type=int, default=2048)
    args = parser.parse_args()

    routines, data_symbols = read_map(args.map)
    _, sections = read_sections(args.image)
    text_section = next(s for s in sections if s[0] == ".text")
    text_end = text_section[1] + text_section[2]
    starts = sorted(routines)
    bounds = {a: (starts[i + 1] if i + 1 < len(starts) else text_end) for i, a in enumerate(starts)}

    def owner(address):
        best = None
        for a in starts:
            if a <= address:
                best = a
            else:
                break
        return best if best is not None and address < bounds[best] else None

    # In-image routine tables: data symbols whose quadwords are routine starts.
    # A table of routine addresses is made of aligned quadwords; bytes that
    # happen to spell a routine's address at another offset (a string's
    # neighbour, the debug directory after the last string) are no table.
    data_starts = sorted(data_symbols)
    tables = {}
    for i, a in enumerate(data_starts):
        end = data_starts[i + 1] if i + 1 < len(data_starts) else a + 8
        entries = set()
        for q in range((a + 7) & ~7, end - 7, 8):
            value = read_quad(sections, q)
            if value in routines:
                entries.add(value)
        if entries:
            tables[a] = entries

    problems = []
    frames, calls, tails, notes = {}, {}, {}, {}
    insns = disassemble(args.objdump, args.image)
    per_routine = {a: [] for a in starts}
    for insn in insns:
        o = owner(insn[0])
        if o is not None:
            per_routine[o].append(insn)

    address_taken = set()
    for start, body in per_routine.items():
        name = routines[start]
        pushes, allocated = 0, 0
        callees, tailees, platform_calls = set(), set(), 0
        referenced_tables = set()
        for _, mnemonic, operands in body:
            if mnemonic == "pushq":
                pushes += 1
            elif mnemonic == "subq" and operands.split("  #")[0].endswith(", %rsp"):
                m = re.match(r"^\$(0x[0-9a-f]+|\d+), %rsp$", operands.split("  #")[0])
                if not m:
                    problems.append(f"{name}: frame sized at run time ({mnemonic} {operands})")
                    continue
                allocated += int(m.group(1), 0)
            elif operands.split("  #")[0].endswith(", %rsp") and mnemonic.startswith(("and", "mov", "lea")):
                problems.append(f"{name}: stack pointer set at run time ({mnemonic} {operands})")
            for ref in RIP_REF.findall(operands):
                ref = int(ref, 16)
                if ref in tables:
                    referenced_tables.add(ref)
                if ref in routines and not mnemonic.startswith(("call", "jmp")):
                    address_taken.add(ref)
        for _, mnemonic, operands in body:
            if mnemonic not in ("callq", "jmp", "jmpq"):
                continue
            m = DIRECT.match(operands)
            if m:
                target = int(m.group(1), 16)
                if start <= target < bounds[start]:
                    continue  # a branch inside the routine
                if target not in routines:
                    problems.append(f"{name}: {mnemonic} to 0x{target:x}, not the start of a routine")
                    continue
                (callees if mnemonic == "callq" else tailees).add(target)
            elif operands.startswith("*"):
                targets = set().union(*(tables[t] for t in referenced_tables)) if referenced_tables else set()
                if targets:
                    (callees if mnemonic == "callq" else tailees).update(targets)
                elif mnemonic == "callq":
                    platform_calls += 1
        frames[start] = 8 * pushes + allocated
        calls[start], tails[start] = callees, tailees
        notes[start] = platform_calls

    # The compiler's own figure for each routine must be the frame we read.
    usage = read_stack_usage(args.objects)
    checked = 0
    for start, name in routines.items():
        if name in usage:
            checked += 1
            size, kind = usage[name]
            if kind != "static":
                problems.append(f"{name}: the compiler reports a {kind} frame of {size} bytes")
            elif size != frames[start]:
                problems.append(f"{name}: compiler frame {size} bytes, disassembly {frames[start]} bytes")

    depth, path, state = {}, {}, {}

    def walk(start):
        if state.get(start) == "done":
            return depth[start]
        if state.get(start) == "open":
            problems.append(f"recursion through {routines[start]}: depth unbounded")
            return 0
        state[start] = "open"
        best, best_path = 8 + frames[start], []
        for callee in calls[start]:
            d = 8 + frames[start] + walk(callee)
            if d > best:
                best, best_path = d, [callee] + path[callee]
        for callee in tails[start]:
            # A tail jump reuses the caller's return address and frame slot.
            d = max(walk(callee), 8 + frames[start])
            if d > best:
                best, best_path = d, [callee] + path[callee]
        depth[start], path[start] = best, best_path
        state[start] = "done"
        return best

    by_name = {}
    for start, name in routines.items():
        by_name.setdefault(name, start)
    entries = []
    for wanted in REQUIRED_ENTRIES:
        found = [a for n, a in by_name.items() if n == wanted or n.startswith(wanted)]
        if not found:
            problems.append(f"entry point {wanted} is not in the image map")
        entries.extend(found)
    # Routines whose address the image hands out (callbacks, protocol members)
    # are entry points too, whether or not they are on the list above.
    extra = sorted(a for a in address_taken if a not in entries)
    entries.extend(extra)

    print(f"stack budget {args.budget} bytes; frames of {len(routines)} routines "
          f"({checked} checked against the compiler's stack-usage output)")
    print("platform services reached by indirect calls count as zero bytes")
    print(f"{'entry point':<32} {'depth':>6} {'own':>5}  deepest chain")
    worst = 0
    for start in entries:
        d = walk(start)
        worst = max(worst, d)
        chain = " > ".join(demangle_short(routines[a]) for a in path[start]) or "-"
        platform = sum(notes[a] for a in [start] + path[start])
        mark = "  OVER BUDGET" if d > args.budget else ""
        print(f"{demangle_short(routines[start]):<32} {d:>6} {frames[start] + 8:>5}  {chain}"
              f"{f'  (+{platform} platform calls)' if platform else ''}{mark}")
        if d > args.budget:
            problems.append(f"{routines[start]}: {d} bytes of stack, budget {args.budget}")
    print(f"worst entry point: {worst} bytes")
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
