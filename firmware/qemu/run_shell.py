#!/usr/bin/env python3
"""The firmware's UEFI shell with NvmeDxe and NvmeSmm on QEMU's NVMe disks.

  run_shell.py --nvmesmm-ffs NvmeSmm.ffs --nvmedxe-ffs NvmeDxe.ffs --kit DIR --work DIR
               [--script startup.nsh] [--disk IMAGE]... [--write] [--fresh] [-- QEMU-ARGS...]

The firmware is Debian's OVMF with its own NVMe driver taken out and NvmeDxe,
NvmeSmm, the kit's platform SMM module and its legacy stub put in (as the
boot through NvmeDxe has it). One NVMe controller carries:

  namespace 1  64 MiB of 512-byte blocks: a GPT with one FAT32 system
               partition (label NVMESHELL) holding HOST.TXT and, with
               --script, startup.nsh
  namespace 2  16 MiB of 4096-byte blocks, no partitions; block 0 starts
               with the 16 characters "nvme ns2 block 0"
  namespace 3+ each --disk IMAGE, 512-byte blocks; writes go to a temporary
               overlay and the image stays as it is, unless --write

Nothing on the disks is bootable, so the boot manager goes on to the
firmware's shell, which shows its mapping table (FS0: is the system
partition, read through NvmeDxe's Block I/O).

Interactive (the default): the shell on this terminal. `reset -s` powers the
machine off; Ctrl-A X ends QEMU at any time, Ctrl-A C gives QEMU's monitor.
The variable store is kept in WORK/OVMF_VARS.fd between runs, like a
machine's own; on a fresh store (the first run, or --fresh) the firmware
resets once before the shell comes up, to record its memory-type
statistics, so the boot messages show twice.

Scripted (--script FILE): FILE is the shell's startup.nsh; a last line
`reset -s` is added, so the machine powers off once the script is done. The
shell's 5-second offer to skip startup.nsh is answered at once. What the
console showed is printed without its terminal control sequences (and kept
as it came in WORK/console.log); the exit status is 0 when the shell ran the
script to its end. Other scripts (tests/qemu/shell_test.py) call run() and
commands() from Python.

The debug console (port 0x402: the kit's and NvmeDxe's messages, NvmeSmm's
load base) goes to WORK/debugcon.log. Arguments after -- go to QEMU (-s -S
waits for gdb).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import run_dxe_boot  # noqa: E402
import run_qemu  # noqa: E402

BLOCK = 512
SYSTEM_BYTES = 64 << 20
ESP_FIRST = 2048
ESP_BLOCKS = 40 << 11  # 40 MiB
SECOND_BYTES = 16 << 20
SECOND_BLOCK = 4096
SECOND_MARKER = b"nvme ns2 block 0"
HOST_TEXT = "Written by the host before the boot; read by the shell through NvmeDxe.\r\n"
VOLUME_LABEL = "NVMESHELL"
# The controller's serial number; QEMU's NVMe device reports this model number.
SERIAL = "VORSHELL01"
QEMU_NVME_MODEL = "QEMU NVMe Ctrl"

# The shell's offer to skip startup.nsh, and the answer that takes it up at once.
STARTUP_OFFER = b"or any other key to continue"
# The prompt before each command the shell runs: "Shell> " before a current
# directory is chosen, "FS0:\> " after.
PROMPT = re.compile(r"^(?:Shell|[A-Za-z][A-Za-z0-9]*:\\[^>]*)> (.*)$")
# Terminal control: cursor placement starts a line again, the rest is colour.
CURSOR_PLACEMENT = re.compile(rb"\x1b\[\d+;\d+H")
CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


def console_text(raw):
    """The console's bytes as the lines a reader saw, without control sequences."""
    text = CONTROL_SEQUENCE.sub(b"", CURSOR_PLACEMENT.sub(b"\n", raw))
    lines = text.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n").split("\n")
    out = []
    for line in lines:
        line = line.rstrip()
        if line or (out and out[-1]):
            out.append(line)
    return "\n".join(out).strip("\n") + "\n"


def commands(text):
    """[(command line, [output lines])] of each command the shell ran, in order."""
    out = []
    for line in text.splitlines():
        match = PROMPT.match(line)
        if match:
            out.append((match.group(1).strip(), []))
        elif out:
            out[-1][1].append(line)
    return out


def build_disks(work, script):
    """Namespace 1 (GPT, FAT32 system partition) and namespace 2 (raw, 4096-byte blocks)."""
    sgdisk = run_dxe_boot.tool("sgdisk", "gdisk")
    mkfs = run_dxe_boot.tool("mkfs.fat", "dosfstools")
    mcopy = run_dxe_boot.tool("mcopy", "mtools")
    system = os.path.join(work, "ns1-system.img")
    with open(system, "wb") as out:
        out.truncate(SYSTEM_BYTES)
    run_dxe_boot.run([sgdisk, "-n", "1:%d:%d" % (ESP_FIRST, ESP_FIRST + ESP_BLOCKS - 1), "-t", "1:ef00",
                      "-c", "1:EFI system", system])
    esp = os.path.join(work, "esp.img")
    with open(esp, "wb") as out:
        out.truncate(ESP_BLOCKS * BLOCK)
    run_dxe_boot.run([mkfs, "-F", "32", "-s", "1", "-n", VOLUME_LABEL, esp])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    files = [("HOST.TXT", HOST_TEXT.encode("ascii"))]
    if script is not None:
        files.append(("startup.nsh", script))
    for name, content in files:
        path = os.path.join(work, name)
        with open(path, "wb") as out:
            out.write(content)
        run_dxe_boot.run([mcopy, "-i", esp, path, "::/" + name], env=env)
    with open(esp, "rb") as source, open(system, "r+b") as out:
        out.seek(ESP_FIRST * BLOCK)
        out.write(source.read())
    os.remove(esp)
    second = os.path.join(work, "ns2-raw4k.img")
    with open(second, "wb") as out:
        out.write(SECOND_MARKER)
        out.truncate(SECOND_BYTES)
    return [(system, ""), (second, ",logical_block_size=%d,physical_block_size=%d" % (SECOND_BLOCK, SECOND_BLOCK))]


def qemu_command(code, vars_copy, debug_log, namespaces, extra_disks, write, interactive, smp, extra):
    command = [
        "qemu-system-x86_64", "-machine", "q35,smm=on,accel=tcg", "-cpu", "qemu64,phys-bits=39", "-m", "512",
        "-smp", str(smp), "-nodefaults", "-net", "none", "-display", "none",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        # Interactive: QEMU's monitor shares the terminal (Ctrl-A C), Ctrl-A X ends QEMU.
        "-serial", "mon:stdio" if interactive else "stdio",
        "-chardev", "file,id=debuglog,path=" + debug_log,
        "-device", "isa-debugcon,iobase=0x402,chardev=debuglog",
        "-device", "nvme,serial=%s,id=n0" % SERIAL,
    ]
    nsid = 0
    for path, options in namespaces:
        nsid += 1
        command += ["-drive", "if=none,id=ns%d,format=raw,file=%s" % (nsid, path),
                    "-device", "nvme-ns,drive=ns%d,bus=n0,nsid=%d%s" % (nsid, nsid, options)]
    for path in extra_disks:
        nsid += 1
        # snapshot=on: the guest's writes go to a temporary overlay QEMU
        # deletes when it ends; the image itself is only read.
        command += ["-drive", "if=none,id=ns%d,format=raw,file=%s%s" % (nsid, path, "" if write else ",snapshot=on"),
                    "-device", "nvme-ns,drive=ns%d,bus=n0,nsid=%d" % (nsid, nsid)]
    return command + list(extra)


class Run:
    """One boot to the shell: what the console showed and how QEMU ended."""

    def __init__(self, raw, exit_code, reason, debug_log):
        self.raw = raw
        self.text = console_text(raw)
        self.exit_code = exit_code
        self.reason = reason  # "powered off", "stalled", "deadline" or "interactive"
        self.debug = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
        self.boots = self.debug.count("VorQemuPlatformSmm: entry")

    def commands(self):
        return commands(self.text)

    def output_of(self, command):
        """The output lines of the first run of COMMAND (the command line as typed), or None."""
        for line, output in self.commands():
            if line == command:
                return output
        return None


def prepare(args, script):
    """Firmware, variable store and disks in the work directory; answers the QEMU command."""
    keep_vars = not args.fresh and script is None
    vars_copy = os.path.join(args.work, "OVMF_VARS.fd")
    saved = None
    if keep_vars and os.path.exists(vars_copy):
        saved = open(vars_copy, "rb").read()
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    code = run_dxe_boot.build_firmware(args.work, args.kit, [args.nvmesmm_ffs, args.nvmedxe_ffs],
                                       name="OVMF_CODE_Shell.fd")
    if saved is not None:
        with open(vars_copy, "wb") as out:
            out.write(saved)
    else:
        shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
    namespaces = build_disks(args.work, script)
    debug_log = os.path.join(args.work, "debugcon.log")
    command = qemu_command(code, vars_copy, debug_log, namespaces, args.disk, args.write, script is None, args.smp,
                           args.qemu)
    return command, debug_log, saved is None


def run(args, script, echo=None):
    """Boots to the shell and runs SCRIPT (bytes of a startup.nsh, `reset -s` added) to its end."""
    script = script.rstrip(b"\r\n") + b"\r\nreset -s\r\n"
    command, debug_log, _ = prepare(args, script)
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    raw = bytearray()
    lock = threading.Lock()

    def reader():
        while True:
            chunk = qemu.stdout.read1(4096)
            if not chunk:
                return
            with lock:
                raw.extend(chunk)
            if echo is not None:
                echo(chunk)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    # Time limits follow progress: the run ends when neither console has said
    # anything for --stall seconds (a boot of a loaded machine is slow, not
    # silent), or at --timeout.
    start = last_change = time.monotonic()
    last_sizes = (0, 0)
    answered = False
    reason = None
    while qemu.poll() is None:
        time.sleep(0.2)
        with lock:
            sizes = (len(raw), os.path.getsize(debug_log) if os.path.exists(debug_log) else 0)
            offered = not answered and STARTUP_OFFER in raw
        now = time.monotonic()
        if sizes != last_sizes:
            last_sizes, last_change = sizes, now
        if offered:
            qemu.stdin.write(b"\r")
            qemu.stdin.flush()
            answered = True
        if now - last_change > args.stall:
            reason = "stalled"
        elif args.timeout and now - start > args.timeout:
            reason = "deadline"
        if reason:
            qemu.kill()
            break
    qemu.wait()
    thread.join(5)
    if reason is None:
        reason = "powered off" if qemu.returncode == 0 else "exit %d" % qemu.returncode
    with open(os.path.join(args.work, "console.log"), "wb") as out:
        out.write(raw)
    return Run(bytes(raw), qemu.returncode, reason, debug_log)


def parser():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nvmesmm-ffs", required=True)
    p.add_argument("--nvmedxe-ffs", required=True)
    p.add_argument("--kit", required=True, help="directory of the kit module images")
    p.add_argument("--work", required=True, help="directory for the firmware, variable store and disks")
    p.add_argument("--script", help="startup.nsh to run (the machine powers off after it)")
    p.add_argument("--disk", action="append", default=[], metavar="IMAGE",
                   help="a raw disk image as a further namespace (512-byte blocks)")
    p.add_argument("--write", action="store_true", help="let the guest write to the --disk images")
    p.add_argument("--fresh", action="store_true", help="start from an empty variable store")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--stall", type=int, default=60,
                   help="scripted: seconds without console output before the run is given up")
    p.add_argument("--timeout", type=int, default=0, help="scripted: seconds the whole run may take (0: no limit)")
    return p


def parse(argv):
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = parser().parse_args(argv)
    args.qemu = extra
    return args


def main(argv):
    args = parse(argv)
    if shutil.which("qemu-system-x86_64") is None:
        print("run-shell: qemu-system-x86_64 is not installed (apt-get install qemu-system-x86 ovmf)", file=sys.stderr)
        return 2
    for path in [run_qemu.OVMF_CODE, run_qemu.OVMF_VARS, args.nvmesmm_ffs, args.nvmedxe_ffs] + args.disk:
        if not os.path.exists(path):
            print("run-shell: %s is missing" % path, file=sys.stderr)
            return 2
    if args.script is not None:
        result = run(args, open(args.script, "rb").read())
        sys.stdout.write(result.text)
        done = result.reason == "powered off"
        print("run-shell: %s (console as it came in %s, debug console in %s)"
              % ("the shell ran %s and powered the machine off" % args.script if done
                 else "the run did not finish: %s" % result.reason,
                 os.path.join(args.work, "console.log"), os.path.join(args.work, "debugcon.log")))
        return 0 if done else 1

    command, debug_log, fresh = prepare(args, None)
    print("run-shell: the firmware's shell on this terminal; `reset -s` powers off, Ctrl-A X ends QEMU.")
    if fresh:
        print("run-shell: a fresh variable store: the firmware resets once on the way up (it records its "
              "memory-type statistics), so the boot messages show twice.")
    print("run-shell: debug console in %s" % debug_log, flush=True)
    code = subprocess.call(command)
    print("\nrun-shell: QEMU ended (%s)" % ("powered off" if code == 0 else "exit code %d" % code))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
