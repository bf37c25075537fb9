#!/usr/bin/env python3
"""Attack suite in real SMM: NvmeSmm under SMM-enabled OVMF in QEMU, attacked
after legacy boot by a DXE driver that plays the operating system.

  run_attack.py --nvmesmm NvmeSmm-qemu.efi [--ffs NvmeSmm-qemu.ffs] --kit DIR --work DIR

The image holds NvmeSmm, the kit's platform SMM module and DXE peer, the
attack agent (SMM) and the attack driver (DXE). The driver announces each
case on the debug console ("VorQemuAttack: CASE <id> <name>") and then prints
its PASS or FAIL line. A hostile request that stops the machine (a fault in
SMM hangs it) or resets it is caught here: QEMU is ended, that case is
failed with a message saying so, and QEMU is started again with every case
already run listed in the fw_cfg file opt/vor/attack-skip, so the rest of
the suite still runs. Afterwards the disk images are checked: a refused
write must not have reached them. The last line is the tally.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_qemu  # noqa: E402

ATTACK_KIT_FILES = [
    entry for entry in run_qemu.KIT_FILES if entry[3] in ("VorQemuPlatformSmm", "VorQemuNvmePeerDxe")
] + [
    ("2f1c4e7a-9b3d-4c55-8e61-0d7a5b9c3e12", "VorQemuAttackAgentSmm.efi", "smm", "VorQemuAttackAgentSmm",
     [run_qemu.NVME_CONTROLLER_PROTOCOL_GUID, run_qemu.BUFFER_VALIDATION_GUID]),
    ("6b8e0d31-47c2-4f9a-a3d5-91e2c7f40b68", "VorQemuAttackDriverDxe.efi", "dxe", "VorQemuAttackDriverDxe",
     [run_qemu.SMM_COMMUNICATION_GUID]),
]

# The namespaces the cases use: 512-byte blocks (the host pattern, the valid
# reads), 4096-byte blocks, separate metadata (its buffer is a target), and
# 128 KiB blocks, whose block count times block size passes 32 bits.
NAMESPACES = [
    ("ns1-512.img", 8 << 20, 1, 512, ""),
    ("ns2-4096.img", 8 << 20, 2, 4096, ",logical_block_size=4096,physical_block_size=4096"),
    ("ns3-meta.img", 8 << 20, 3, 512, ",ms=8,mset=0"),
    ("ns4-128k.img", 8 << 20, 4, 131072, ",logical_block_size=131072,physical_block_size=131072"),
]
# Without a 64-bit PCI window the firmware places the NVMe BAR below 4 GiB,
# where the 32-bit request pointer and data buffer address can name it.
EXTRA_QEMU = ["-fw_cfg", "name=opt/ovmf/X-PciMmio64Mb,string=0"]

PREFIX = "VorQemuAttack: "
PLATFORM_ENTRY = "VorQemuPlatformSmm: entry"
MAX_STARTS = 8
MAX_BOOTS_PER_START = 2  # the firmware resets once on a fresh variable store
# Before the first case the console has quiet stretches of its own (the
# firmware's reset, the boot manager): a stop there is waited out longer.
BOOT_STALL_FACTOR = 3


class Boot:
    """What the debug console of one QEMU start says."""

    def __init__(self, log):
        self.planned = None
        self.started = []  # (id, name) in order
        self.results = {}  # id -> (passed, line)
        self.summary = False
        self.entries_before_cases = 0
        self.reset_in_case = None
        current = None
        for line in log.splitlines():
            if line.startswith(PLATFORM_ENTRY):
                if current is not None or self.started:
                    self.reset_in_case = current if current is not None else self.reset_in_case
                else:
                    self.entries_before_cases += 1
            if not line.startswith(PREFIX):
                continue
            text = line[len(PREFIX):]
            if text.startswith("PLAN "):
                self.planned = int(text.split()[1])
            elif text.startswith("CASE "):
                number, _, name = text[5:].partition(" ")
                current = (int(number), name)
                self.started.append(current)
            elif text.startswith("PASS ") or text.startswith("FAIL "):
                if current is not None:
                    self.results[current[0]] = (text.startswith("PASS "), line)
                    current = None
                else:
                    self.results.setdefault(-len(self.results) - 1, (text.startswith("PASS "), line))
            elif text.endswith(" failed") and " passed, " in text:
                self.summary = True
        self.open_case = current


def run_one_start(command, debug_log, stall, deadline):
    """Runs QEMU until it exits, stops printing during a case, resets in a
    case, or passes the deadline. Answers (exit code or None, why it was ended)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    last_size = -1
    last_change = time.monotonic()
    reason = None
    while True:
        try:
            process.wait(timeout=0.25)
            break
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        size = os.path.getsize(debug_log) if os.path.exists(debug_log) else 0
        if size != last_size:
            last_size = size
            last_change = now
            boot = Boot(open(debug_log, "rb").read().decode("ascii", "replace"))
            if boot.reset_in_case is not None:
                reason = "reset"
        elif now - last_change > (stall if boot_started_cases(debug_log) else BOOT_STALL_FACTOR * stall):
            reason = "stalled"
        if now > deadline:
            reason = reason or "deadline"
        if reason:
            process.kill()
            process.wait()
            break
    output = process.stdout.read().decode("ascii", "replace") if process.stdout else ""
    if output.strip():
        print("qemu: " + output.strip())
    return (None if reason else process.returncode), reason


def boot_started_cases(debug_log):
    with open(debug_log, "rb") as log:
        return (PREFIX + "CASE ").encode() in log.read()


def check_disks(disks):
    """A refused write reaches no disk: only the host's own pattern is there."""
    results = []
    for index, (name, size, nsid, block_size, _) in enumerate(NAMESPACES):
        data = bytearray(open(disks[index], "rb").read()[:size])
        ok = True
        if nsid == 1:
            start = run_qemu.HOST_PATTERN_LBA * block_size
            end = start + run_qemu.HOST_PATTERN_BLOCKS * block_size
            ok = bytes(data[start:end]) == run_qemu.pattern(nsid, run_qemu.HOST_PATTERN_LBA,
                                                            run_qemu.HOST_PATTERN_BLOCKS, block_size)
            data[start:end] = bytes(end - start)
        stray = len(data) - data.count(0)
        results.append((ok and stray == 0, "host check: %s holds only what the host wrote%s"
                        % (name, "" if stray == 0 else " (%d stray bytes)" % stray)))
    return results


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nvmesmm", required=True, help="NvmeSmm image with its PM-timer port patched to 0x608")
    parser.add_argument("--ffs", help="NvmeSmm-qemu.ffs of the build, inserted as it is (else made from --nvmesmm)")
    parser.add_argument("--kit", required=True, help="directory of the kit module images")
    parser.add_argument("--work", required=True, help="directory for this run's firmware and disk copies")
    parser.add_argument("--timeout", type=int, default=240, help="seconds for all QEMU starts together")
    parser.add_argument("--stall", type=int, default=20,
                        help="seconds without console output during a case before the machine counts as stopped")
    args = parser.parse_args(argv)

    if shutil.which("qemu-system-x86_64") is None:
        print("FAIL qemu-system-x86_64 is not installed (apt-get install qemu-system-x86 ovmf)")
        return 2
    for path in (run_qemu.OVMF_CODE, run_qemu.OVMF_VARS, args.nvmesmm) + ((args.ffs,) if args.ffs else ()):
        if not os.path.exists(path):
            print("FAIL %s is missing (apt-get install ovmf, or build NvmeSmm-qemu.ffs)" % path)
            return 2
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    code = run_qemu.build_firmware(args, ATTACK_KIT_FILES)
    vars_copy = os.path.join(args.work, "OVMF_VARS.fd")
    shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
    disks = run_qemu.make_disks(args.work, NAMESPACES)
    boot_disk = run_qemu.make_boot_disk(args.work)

    deadline = time.monotonic() + args.timeout
    done = []  # case ids reported or failed here, in order
    guest_results = []  # (passed, line)
    runner_failures = []
    harness = []
    planned = None
    exit_code = None
    for start in range(MAX_STARTS):
        debug_log = os.path.join(args.work, "debugcon-%d.log" % start)
        extra = list(EXTRA_QEMU)
        if done:
            extra += ["-fw_cfg", "name=opt/vor/attack-skip,string=" + " ".join(str(i) for i in done)]
        command = run_qemu.qemu_command(code, vars_copy, debug_log, os.path.join(args.work, "serial-%d.log" % start),
                                        disks, boot_disk, False, NAMESPACES, extra)
        print("run: " + " ".join(command), flush=True)
        exit_code, reason = run_one_start(command, debug_log, args.stall, deadline)
        log = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
        sys.stdout.write(log)
        boot = Boot(log)
        planned = boot.planned if boot.planned is not None else planned
        harness.append((boot.entries_before_cases <= MAX_BOOTS_PER_START,
                        "start %d: the platform came up %d time(s) before the cases, at most %d"
                        % (start, boot.entries_before_cases, MAX_BOOTS_PER_START)))
        for number, _ in boot.started:
            if number in boot.results:
                guest_results.append(boot.results[number])
                done.append(number)
        guest_results += [result for number, result in boot.results.items() if number < 0]
        stopped = boot.reset_in_case or boot.open_case
        if reason is None or stopped is None:
            if reason is not None:
                runner_failures.append("QEMU %s outside any case (start %d)" % (
                    {"deadline": "reached the deadline", "stalled": "stopped printing", "reset": "reset"}[reason],
                    start))
            break
        how = ("reset the machine" if reason == "reset" else
               "stopped the machine: no console output for %d s" % args.stall if reason == "stalled" else
               "was still running at the %d s deadline" % args.timeout)
        runner_failures.append("%s: the case %s (QEMU ended and started again without it)" % (stopped[1], how))
        done.append(stopped[0])
        if reason == "deadline":
            break

    print("----")
    failed_lines = [line for ok, line in guest_results if not ok]
    for line in failed_lines:
        print(line)
    for text in runner_failures:
        print("FAIL " + text)
    reported = len(set(done))
    harness.append((planned is not None and reported == planned,
                    "every planned case ran once (%s planned, %d reported)" % (planned, reported)))
    harness.append((exit_code in (1, 3), "QEMU ended by the attack driver after its last case (exit code %s)"
                    % exit_code))
    checks = harness + check_disks(disks)
    for ok, label in checks:
        print(("PASS " if ok else "FAIL ") + "harness: " * ("host check" not in label) + label)
    passed = len([1 for ok, _ in guest_results if ok]) + len([1 for ok, _ in checks if ok])
    failed = len(failed_lines) + len(runner_failures) + len([1 for ok, _ in checks if not ok])
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
