#!/usr/bin/env python3
"""A debugger with symbols against QEMU's gdb stub: the end-to-end boot, and
gdb (and lldb where installed) stopping by name at NvmeSmm's INT13 handler,
with its file and line, from the load base the kit prints.

  debugger_test.py --ffs NvmeSmm-qemu.ffs --debug NvmeSmm.debug --image NvmeSmm.efi --kit DIR --work DIR

QEMU listens for the debugger on a TCP port of the loopback chosen free at
start (other runs may hold others; a port taken in between makes QEMU stop
at once, and the run is started again on another). Once the debug console
gives "NvmeSmm image at 0x...", gdb attaches in batch mode, loads
NvmeSmm.debug (the image with its DWARF sections) at that base, breaks at
NvmeInt13SwSmiHandler (its first instruction), continues to the first INT13
software SMI and prints where it stopped, then detaches; the run goes on to
its end, and its own tally must still be clean. The stop must be at the load
base plus the handler's offset in the linker map. lldb (where installed)
reads the PDB beside NvmeSmm.efi and must place the same breakpoint, by
name, at the same address with the same file and line (against QEMU's stub
lldb 16 loses the connection when it continues, so it is not run live).
The last line is the tally "N passed, N failed".
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "qemu"))
import run_qemu  # noqa: E402

HANDLER = "NvmeInt13SwSmiHandler"
SOURCE = "bootphase/LegacyInt13.cpp"
LOAD_BASE = re.compile(r"NvmeSmm image at (0x[0-9a-f]+)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_qemu(args, work, wait=False):
    """QEMU on a free port (stopped until a debugger continues it with WAIT): (process, port, debug log, disks)."""
    for _ in range(5):
        if os.path.isdir(work):
            shutil.rmtree(work)
        os.makedirs(work)
        build = argparse.Namespace(work=work, ffs=args.ffs, nvmesmm=args.image, kit=args.kit)
        code = run_qemu.build_firmware(build)
        vars_copy = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
        disks = run_qemu.make_disks(work)
        debug_log = os.path.join(work, "debugcon.log")
        port = free_port()
        command = run_qemu.qemu_command(code, vars_copy, debug_log, os.path.join(work, "serial.log"), disks,
                                        run_qemu.make_boot_disk(work), False,
                                        extra=["-gdb", "tcp:127.0.0.1:%d" % port] + (["-S"] if wait else []))
        qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        if qemu.poll() is None:
            return qemu, port, debug_log, disks
        print("QEMU could not listen on port %d, trying another" % port)
    raise SystemExit("FAIL QEMU did not start")


def wait_for_base(qemu, debug_log, stall):
    """The load base from the console, waiting as long as the console moves."""
    last, changed = -1, time.monotonic()
    while qemu.poll() is None:
        text = open(debug_log, errors="replace").read() if os.path.exists(debug_log) else ""
        match = LOAD_BASE.search(text)
        if match:
            return int(match.group(1), 16)
        if len(text) != last:
            last, changed = len(text), time.monotonic()
        elif time.monotonic() - changed > stall:
            return None
        time.sleep(0.2)
    return None


def run_gdb(gdb, port, debug_file, base, timeout):
    commands = ["set pagination off", "set confirm off", "target remote 127.0.0.1:%d" % port,
                "add-symbol-file %s -o 0x%x" % (debug_file, base), "break *%s" % HANDLER, "continue",
                "info line *$pc", "p/x $pc", "delete", "detach"]
    command = [gdb, "-q", "-nx", "-batch"] + [part for c in commands for part in ("-ex", c)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return result.stdout + result.stderr


def run_lldb(lldb, port, image, base, timeout):
    commands = ["target create %s" % image, "target modules load --file %s --slide 0x%x" % (
        os.path.basename(image), base), "breakpoint set --name %s --skip-prologue false" % HANDLER,
        "gdb-remote 127.0.0.1:%d" % port, "continue", "frame info", "register read rip", "breakpoint delete --force",
        "process detach"]
    command = [lldb, "--no-lldbinit", "--batch"] + [part for c in commands for part in ("-o", c)]
    env = dict(os.environ, LLDB_USE_NATIVE_PDB_READER="1")
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    return result.stdout + result.stderr


# Each figure's lines in the document: the placeholder, or what an earlier run wrote.
FIGURE_LINES = {
    "SYMBOLIZE_ADDRESS_OF": r"    (?:@SYMBOLIZE_ADDRESS_OF@|%s: image offset 0x[0-9a-f]+)\n" % HANDLER,
    "LOAD_BASE_LINE": r"    (?:@LOAD_BASE_LINE@|VorQemuPlatformSmm: NvmeSmm image at .*)\n",
    "GDB_LINES": r"    (?:@GDB_LINES@\n|(?:(?:Breakpoint 1|Line \d+ of).*\n(?:    )?)+)",
    "LLDB_LINE": r"    (?:@LLDB_LINE@|Breakpoint 1: where = .*)\n",
}


def doc_figures(args, figures):
    """Checks (or, with --write-doc, writes) the figures the document quotes."""
    text = open(args.doc, encoding="utf-8").read()
    outcomes = []
    for key, pattern in FIGURE_LINES.items():
        value = figures.get(key)
        match = re.search(pattern, text)
        if value is None or match is None:
            outcomes.append((False, "%s quotes %s (%s)" % (os.path.basename(args.doc), key,
                                                             "not in this run" if value is None else "no place for it")))
            continue
        wanted = "    " + value + "\n"
        if args.write_doc:
            text = text[:match.start()] + wanted + text[match.end():]
        else:
            same = match.group(0).rstrip() == wanted.rstrip()
            outcomes.append((same, "%s quotes this run's %s%s" % (
                os.path.basename(args.doc), key.lower().replace("_", " "),
                "" if same else " (the image moved: tools/update-doc-figures.sh quotes the new figures)")))
    if args.write_doc:
        with open(args.doc, "w", encoding="utf-8") as out:
            out.write(text)
        print("wrote this run's figures into %s" % args.doc)
    return outcomes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ffs", required=True, help="NvmeSmm-qemu.ffs")
    parser.add_argument("--image", required=True, help="NvmeSmm.efi with its .pdb beside it")
    parser.add_argument("--debug", required=True, help="NvmeSmm.debug (DWARF)")
    parser.add_argument("--kit", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--stall", type=int, default=60, help="seconds without progress before giving up")
    parser.add_argument("--doc", help="docs/INTEGRATION.md: its quoted debugger figures must be this run's")
    parser.add_argument("--write-doc", action="store_true", help="write this run's figures into --doc instead")
    args = parser.parse_args(argv)
    outcomes = []
    gdb = shutil.which("gdb")
    lldb = shutil.which("lldb-16") or shutil.which("lldb")
    if gdb is None or shutil.which("qemu-system-x86_64") is None:
        print("FAIL gdb and qemu-system-x86_64 are needed (apt-get install gdb qemu-system-x86 ovmf)")
        return 1

    handler_rva = None
    for line in open(os.path.splitext(args.image)[0] + ".map", errors="replace"):
        match = re.match(r"^\s*0001:[0-9a-f]{8}\s+\?%s@@\S*\s+([0-9a-f]{16})\s" % HANDLER, line)
        if match:
            handler_rva = int(match.group(1), 16)  # linked at base 0: the address is the offset
    outcomes.append((handler_rva is not None, "the linker map gives %s's offset" % HANDLER))
    debuggers = [("gdb", gdb)]
    gdb_base = None
    figures = {}
    if handler_rva is not None:
        figures["SYMBOLIZE_ADDRESS_OF"] = "%s: image offset 0x%x" % (HANDLER, handler_rva)
    for name, tool in debuggers:
        work = os.path.join(args.work, name)
        # lldb does not get through its handshake with a running QEMU: its
        # boot waits for it, at the base the gdb boot gave (the same on every
        # boot of the same image, memory and modules).
        qemu, port, debug_log, disks = start_qemu(args, work, wait=name == "lldb")
        try:
            base = wait_for_base(qemu, debug_log, args.stall) if name == "gdb" else gdb_base
            outcomes.append((base is not None, "%s: the console gives NvmeSmm's load base (%s)" % (
                name, "0x%x" % base if base is not None else "none")))
            if base is not None:
                expected = base + (handler_rva or 0)
                if name == "gdb":
                    gdb_base = base
                    text = run_gdb(tool, port, args.debug, base, args.stall * 4)
                    print(text)
                    console = open(debug_log, errors="replace").read()
                    line = [l for l in console.splitlines() if LOAD_BASE.search(l)]
                    if line:
                        figures["LOAD_BASE_LINE"] = line[0]
                    figures["GDB_LINES"] = "\n    ".join(
                        # Not the stop line: it names the routine inlined there by a
                        # decorated name whose hash follows the checkout's path.
                        l for l in text.splitlines() if l.startswith("Breakpoint 1 at ") or l.startswith("Line "))
                    # Where it stopped: the pc, and the routine, file and line gdb gives for it.
                    pc = re.search(r"^\$1 = (0x[0-9a-f]+)$", text, re.M)
                    stop = re.search(r'Line (\d+) of "%s" starts at address (0x[0-9a-f]+) <%s\(' % (
                        re.escape(SOURCE), HANDLER), text)
                    at = int(pc.group(1), 16) if pc and stop and "Breakpoint 1, " in text else None
                    stop = stop and (None, None, stop.group(1))
                    outcomes.append((stop is not None and at == expected,
                                     "gdb stops by name at %s, %s, at load base + map offset 0x%x (%s)" % (
                                         HANDLER, "%s:%s" % (SOURCE, stop[2]) if stop else "no stop",
                                         expected, "0x%x" % at if at is not None else "-")))
                    outcomes.append(("[Inferior 1 (process 1) detached]" in text, "gdb detaches"))
                else:
                    text = run_lldb(tool, port, args.image, base, args.stall * 4)
                    print(text)
                    frame = re.search(r"frame #0: (0x[0-9a-f]+) NvmeSmm\.efi`%s\(.*\) at LegacyInt13\.cpp:(\d+)" % HANDLER,
                                      text)
                    at = int(frame.group(1), 16) if frame else None
                    outcomes.append((frame is not None and at == expected,
                                     "lldb stops by name at %s from the PDB, %s, at 0x%x (%s)" % (
                                         HANDLER, "LegacyInt13.cpp:%s" % frame.group(2) if frame else "no stop",
                                         expected, "0x%x" % at if at is not None else "-")))
            # The run goes on after the debugger leaves: wait while the console moves.
            last, changed = -1, time.monotonic()
            while qemu.poll() is None and time.monotonic() - changed < args.stall:
                size = os.path.getsize(debug_log)
                if size != last:
                    last, changed = size, time.monotonic()
                time.sleep(0.5)
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
        log = open(debug_log, errors="replace").read() if os.path.exists(debug_log) else ""
        tally = [line for line in log.splitlines() if re.match(r"^VorQemuTest: \d+ passed, \d+ failed$", line)]
        outcomes.append((bool(tally) and tally[-1].endswith(" 0 failed") and qemu.returncode == 1,
                         "%s: the boot ran to its end with every in-guest case passed (%s, exit %s)" % (
                             name, tally[-1] if tally else "no tally", qemu.returncode)))
    if lldb is None:
        outcomes.append((False, "lldb is installed (apt-get install lldb-16)"))
    elif gdb_base is not None:
        command = [lldb, "--no-lldbinit", "--batch", "-o", "target create %s" % args.image,
                   "-o", "target modules load --file %s --slide 0x%x" % (os.path.basename(args.image), gdb_base),
                   "-o", "breakpoint set --name %s --skip-prologue false" % HANDLER]
        text = subprocess.run(command, capture_output=True, text=True, timeout=args.stall * 2,
                              env=dict(os.environ, LLDB_USE_NATIVE_PDB_READER="1")).stdout
        print(text)
        figures["LLDB_LINE"] = "".join(l for l in text.splitlines() if l.startswith("Breakpoint 1: where ="))
        where = re.search(r"where = NvmeSmm\.efi`%s at LegacyInt13\.cpp:(\d+), address = (0x[0-9a-f]+)" % HANDLER, text)
        expected = gdb_base + (handler_rva or 0)
        outcomes.append((where is not None and int(where.group(2), 16) == expected,
                         "lldb places the breakpoint by name from the PDB at 0x%x, LegacyInt13.cpp:%s" % (
                             expected, where.group(1) if where else "?")))
    if args.doc:
        outcomes += doc_figures(args, figures)
    for ok, label in outcomes:
        print(("PASS " if ok else "FAIL ") + label)
    failed = len([ok for ok, _ in outcomes if not ok])
    print("%d passed, %d failed" % (len(outcomes) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
