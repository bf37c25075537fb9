#!/usr/bin/env python3
"""INT13 through NvmeSmm against the firmware's own NVMe driver, side by side
in one QEMU boot of SMM-enabled OVMF.

  run_bench.py --ffs NvmeSmm-qemu.ffs --kit DIR --work DIR [--mdts N[,N...]] [--doc docs/PERFORMANCE.md]

Two identical QEMU NVMe controllers, one 512-byte namespace each, both disk
images holding the same data (every sector stamped with its LBA):

  00:04.0  handed to NvmeSmm by the kit's DXE peer; read with INT13
           requests through software SMI 0x42
  00:05.0  connected by the bench driver to the firmware's own NVMe driver;
           read through its EFI_BLOCK_IO_PROTOCOL (ReadBlocks)

An empty virtio disk is the first boot option, so the boot manager connects
neither controller. The bench driver (BenchDriverDxe.cpp) reads the same LBAs
into the same reserved buffer on both paths, taking turns in runs of 8
requests, and prints TSC ticks per pass and path; this script prints the
median over the passes of MB/s (10^6 bytes per second), time per request
and the per-pass ratio INT13 / Block I/O. Under TCG the absolute figures
mean little: the ratio, measured in the same run, is the figure.
"""

import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import fvtool  # noqa: E402
import run_qemu  # noqa: E402

BENCH_FILES = [
    ("30569f52-b164-4115-8360-a5eccba42413", "VorQemuPlatformSmm.efi", "smm", "VorQemuPlatformSmm", []),
    ("f030bcee-7fd2-43d7-a4fa-e97059d75c7d", "VorQemuNvmePeerDxe.efi", "dxe", "VorQemuNvmePeerDxe",
     [run_qemu.SMM_COMMUNICATION_GUID, run_qemu.NVME_SMM_LOADED_GUID]),
    ("8e0c4f1a-7a53-4b8e-b2b1-5d0a6c3e91f4", "VorQemuBenchDriverDxe.efi", "dxe", "VorQemuBenchDriverDxe",
     [run_qemu.SMM_COMMUNICATION_GUID]),
]

DISK_BYTES = 64 << 20
BLOCK = 512
STAMP_MAGIC = 0x5642454E43480000  # as BenchDriverDxe.cpp checks it
DEFAULT_MDTS = 7  # QEMU's own default: 2^7 4 KiB pages, 512 KiB per command
MARK_BEGIN = "<!-- qemu-bench:begin -->"
MARK_END = "<!-- qemu-bench:end -->"
COMMAND = "bench/qemu-bench.sh"


def build_firmware(ffs, kit, work):
    files = [ffs]
    for guid, name, ffs_type, ui, depex in BENCH_FILES:
        files.append(run_qemu.make_ffs(guid, os.path.join(kit, name), ffs_type, ui, depex,
                                       os.path.join(work, ui + ".ffs")))
    image = fvtool.CompressedImage(open(run_qemu.OVMF_CODE, "rb").read())
    dxe = image.dxe_volume()[2]
    for path in files:
        dxe.add(fvtool.read_ffs_file(path))
    code = os.path.join(work, "OVMF_CODE_bench.fd")
    with open(code, "wb") as out:
        out.write(image.rebuild())
    return code


def make_disk(path):
    data = bytearray(DISK_BYTES)
    for lba in range(DISK_BYTES // BLOCK):
        struct.pack_into("<Q", data, lba * BLOCK, lba ^ STAMP_MAGIC)
    with open(path, "wb") as disk:
        disk.write(data)


def qemu_command(code, vars_copy, debug_log, work, mdts):
    command = [
        "qemu-system-x86_64", "-machine", "q35,smm=on,accel=tcg", "-cpu", "qemu64,phys-bits=39", "-m", "512",
        "-smp", "1", "-nodefaults", "-net", "none", "-display", "none",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        "-serial", "file:" + os.path.join(work, "serial.log"),
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-chardev", "file,id=debuglog,path=" + debug_log,
        "-device", "isa-debugcon,iobase=0x402,chardev=debuglog",
    ]
    # Identical controllers and namespaces; only the PCI slot and serial differ.
    for index, (slot, serial) in enumerate(((4, "VORSMM01"), (5, "VORFW01"))):
        disk = os.path.join(work, "disk%d.img" % index)
        make_disk(disk)
        command += ["-device", "nvme,serial=%s,id=n%d,mdts=%d,addr=0x%x" % (serial, index, mdts, slot),
                    "-drive", "if=none,id=d%d,format=raw,file=%s" % (index, disk),
                    "-device", "nvme-ns,drive=d%d,bus=n%d,nsid=1" % (index, index)]
    boot = run_qemu.make_boot_disk(work)
    command += ["-drive", "if=none,id=boot,format=raw,file=" + boot,
                "-device", "virtio-blk-pci,drive=boot,bootindex=0,addr=0x6"]
    return command


def size_label(nbytes):
    if nbytes % 1024 == 0:
        return "%d KiB" % (nbytes // 1024)
    return "%d B (%d x 512 B)" % (nbytes, nbytes // BLOCK)


def analyse(log):
    """One boot's figures, in seconds: answers (figures or None, failures)."""
    failures = [line for line in log.splitlines() if line.startswith("VorQemuBench: FAIL")]
    tsc = [int(m) for m in re.findall(r"^VorQemuBench: tsc (\d+)$", log, re.M)]
    # (bytes, path) -> {pass: ticks per request}
    passes = {}
    for number, path, nbytes, requests, ticks in re.findall(
            r"^VorQemuBench: pass (\d+) ([\w-]+) bytes (\d+) requests (\d+) ticks (\d+)$", log, re.M):
        passes.setdefault((int(nbytes), path), {})[int(number)] = int(ticks) / int(requests)
    smis = {}
    for name, rounds, ticks in re.findall(r"^VorQemuBench: smi (\S+) rounds (\d+) ticks (\d+)$", log, re.M):
        smis.setdefault(name, []).append(int(ticks) / int(rounds))
    if len(tsc) != 2 or not passes or "int13-subfunction-5" not in smis:
        return None, failures + ["no complete bench output"]
    hz = statistics.mean(tsc)
    boot = {"tsc": tsc, "rows": {}, "smis": {name: [t / hz for t in values] for name, values in smis.items()}}
    # The INT13 round trip without a transfer is timed in turn with the reads
    # of each size: the floor those reads stand on.
    for nbytes in sorted({key[0] for key in passes}):
        int13 = passes.get((nbytes, "int13"), {})
        blockio = passes.get((nbytes, "blockio"), {})
        nop = passes.get((nbytes, "int13-nop"), {})
        paired = sorted(set(int13) & set(blockio) & set(nop))
        if not paired:
            failures.append("missing passes for %d bytes" % nbytes)
            continue
        # The paths took turns within each pass: each pass gives one ratio.
        boot["rows"][nbytes] = {
            "ratios": [blockio[n] / int13[n] for n in paired],
            "int13": [int13[n] / hz for n in paired],
            "blockio": [blockio[n] / hz for n in paired],
            "beyond": [(int13[n] - nop[n]) / hz for n in paired],
        }
    return boot, failures


def table(boots, mdts):
    """Markdown lines and the figures where_time_goes reads, over every boot at this MDTS."""
    median = statistics.median
    lines = [
        "| request | NvmeSmm: INT13, SMI 0x42 | firmware NVMe driver: Block I/O | ratio INT13 / Block I/O: median"
        " over boots (least, greatest boot; least, greatest pass) | per request: INT13 / Block I/O | INT13 less"
        " the SMI floor |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    figures = {"floor": median(t for b in boots for t in b["smis"]["int13-subfunction-5"]),
               "unclaimed": median(t for b in boots for t in b["smis"].get("unclaimed", [0]))}
    passes = 0
    for nbytes in sorted({n for b in boots for n in b["rows"]}):
        rows = [b["rows"][nbytes] for b in boots if nbytes in b["rows"]]
        per_boot = [median(r["ratios"]) for r in rows]
        every = [x for r in rows for x in r["ratios"]]
        passes = len(rows[0]["ratios"])
        t_int13 = median(x for r in rows for x in r["int13"])
        t_blockio = median(x for r in rows for x in r["blockio"])
        t_beyond = median(x for r in rows for x in r["beyond"])
        figures[nbytes] = (t_int13, t_blockio, median(per_boot), t_beyond, min(per_boot), max(per_boot))
        lines.append("| %s | %.1f MB/s | %.1f MB/s | **%.2f** (%.2f, %.2f; %.2f, %.2f) | %.0f us / %.0f us | %.0f us |"
                     % (size_label(nbytes), nbytes / t_int13 / 1e6, nbytes / t_blockio / 1e6, median(per_boot),
                        min(per_boot), max(per_boot), min(every), max(every), t_int13 * 1e6, t_blockio * 1e6,
                        t_beyond * 1e6))
    names = {"int13-subfunction-5": "INT13 sub-function 5 through SMI 0x42 (answers success, moves no data)",
             "unclaimed": "software SMI that no handler claims (the SMM core's entry, dispatch and exit)"}
    lines += ["", "| software SMI round trip, no data moved | time, median (least, greatest boot) |", "|---|---:|"]
    for name in ("int13-subfunction-5", "unclaimed"):
        per_boot = [median(b["smis"][name]) for b in boots if name in b["smis"]]
        if per_boot:
            lines.append("| %s | %.1f us (%.1f, %.1f) |" % (names[name], median(per_boot) * 1e6, min(per_boot) * 1e6,
                                                           max(per_boot) * 1e6))
    clocks = sorted({round(statistics.mean(b["tsc"]) / 1e6) for b in boots})
    lines += ["", "Ratio: %d boots at this MDTS, interleaved with the boots at the other; in each boot %d passes, "
              "and in each pass the two paths take turns in runs of 8 requests on the same LBAs into the same "
              "buffer, so each pass gives one ratio. The figure is the median over the boots of each boot's median "
              "ratio. MB/s are 10^6 bytes per second, medians over every pass. Clock: TSC, %s MHz against the ACPI "
              "PM timer. Both controllers: QEMU NVMe, MDTS %d (%d KiB per command), one 64 MiB namespace of "
              "512-byte blocks; QEMU TCG, one CPU. The last column takes the INT13 round trip without a transfer "
              "(sub-function 5, timed in turn with the reads of its row) away." % (
                  len(boots), passes, " / ".join("%d" % c for c in clocks), mdts, 4 << mdts)]
    return lines, figures


def update_doc(doc, lines):
    section = "\n".join([MARK_BEGIN, "## Real firmware in QEMU, side by side: INT13 through NvmeSmm against "
                         "the firmware's NVMe driver", "", "    " + COMMAND, "", PREAMBLE, ""] + lines + [MARK_END]) + "\n"
    text = open(doc).read() if os.path.exists(doc) else ""
    begin, end = text.find(MARK_BEGIN), text.find(MARK_END)
    if begin >= 0 and end > begin:
        text = text[:begin] + section + text[end + len(MARK_END):].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(doc, "w") as out:
        out.write(text)


PREAMBLE = ("One boot of SMM-enabled OVMF under QEMU TCG per table, with two identical NVMe controllers: "
            "one handed to NvmeSmm and read with INT13 requests through software SMI 0x42, the other "
            "connected to the firmware's own NVMe driver and read through its Block I/O protocol. The ratio "
            "is INT13 throughput over Block I/O throughput (above 1: NvmeSmm faster). Under TCG absolute "
            "MB/s mean little; the ratio, measured in the same boot, is the figure. The largest request is "
            "the most the 16-bit INT13 block count allows.")


def host_load():
    try:
        return float(open("/proc/loadavg").read().split()[0])
    except (OSError, ValueError, IndexError):
        return float("nan")


def run_once(args, mdts, index):
    """One boot at this MDTS; answers (figures or None, failures, host load before and after)."""
    work = os.path.join(args.work, "mdts%d-boot%d" % (mdts, index))
    os.makedirs(work)
    code = build_firmware(args.ffs, args.kit, work)
    vars_copy = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
    debug_log = os.path.join(work, "debugcon.log")
    command = qemu_command(code, vars_copy, debug_log, work, mdts)
    print("run: " + " ".join(command), flush=True)
    load_before = host_load()
    # Where the host places the vCPU thread and the device model's threads
    # changes both paths' times, in opposite directions: with all of QEMU on
    # one host processor the INT13 path is the faster and the firmware's the
    # slower than when the host scheduler spreads the threads. Neither
    # placement is the drivers alone, so the default run measures both.
    pin = None if args.cpu is None else (lambda: os.sched_setaffinity(0, {args.cpu}))
    try:
        completed = subprocess.run(command, timeout=args.timeout, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   preexec_fn=pin)
        exit_code = completed.returncode
    except subprocess.TimeoutExpired:
        exit_code = None
    load_after = host_load()
    log = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
    for line in log.splitlines():
        if line.startswith("VorQemuBench: ") and " pass " not in line and " smi " not in line:
            print(line)
    boot, failures = analyse(log)
    if exit_code != 1:
        failures.append("QEMU ended with exit code %s, not by the bench driver" % exit_code)
    return boot, failures, (load_before, load_after)


def commands(nbytes, mdts):
    """The least NVMe commands a page-aligned request of nbytes takes at this MDTS."""
    step = 4096 << mdts
    return -(-nbytes // step)


def cold_command(large, steady_int13, steady_blockio, first_int13):
    """The bullet on the first command of an SMI against the steady ones, as this run's figures have it."""
    us = 1e6
    steady = ("At MDTS 2 the 32 MiB request is %d commands in one SMI: %.0f us per command on the INT13 path "
              "against %.0f us on the firmware path (NvmeSmm's command is the %s one). A 4 KiB request (one "
              "command) costs %.0f us on the INT13 path beyond the floor" % (
                  commands(large, 2), steady_int13 * us, steady_blockio * us,
                  "cheaper" if steady_int13 < steady_blockio else "dearer", first_int13 * us))
    extra = (first_int13 - steady_int13) * us
    if extra >= 2:
        return ("- **The first command after SMI entry is cold.** %s: the first command in an SMI runs %.0f us "
                "slower than the steady ones. That fits how TCG enters and leaves SMM: the CR0 and CR3 changes "
                "flush QEMU's soft TLB, so every page the SMI touches (code, queues, doorbell page, request "
                "block, buffer) is walked again on first touch." % (steady, extra))
    return ("- **The first command after SMI entry costs what the steady ones do.** %s, within %.0f us of a "
            "steady command's: in this run the SMI's entry shows in the floor, not in the command." % (
                steady, abs(extra)))


def where_time_goes(by_mdts):
    """A paragraph on the causes, worked out from this run's figures; empty without both MDTS runs."""
    if DEFAULT_MDTS not in by_mdts or 2 not in by_mdts:
        return []
    one, split = by_mdts[DEFAULT_MDTS], by_mdts[2]
    small, mid, large = sorted(key for key in one if isinstance(key, int))
    if not all(key in split for key in (small, mid, large)):
        return []
    floor = one["floor"]
    handler = one["floor"] - one["unclaimed"]
    # At MDTS 2 the largest request is many commands per SMI: its time per
    # command is the steady cost of one command on each path.
    steady_int13 = split[large][0] / commands(large, 2)
    steady_blockio = split[large][1] / commands(large, 2)
    # At MDTS 2 a 4 KiB request is one command and a 64 KiB request four:
    # their difference is three steady commands, the rest the first one's.
    first_int13 = split[small][3]
    us = 1e6
    return [
        "### Where the time goes",
        "",
        "Worked out from the tables above (medians over this run's boots):",
        "",
        "- **One SMI per request.** A software SMI that moves no data costs %.0f us round trip (INT13 "
        "sub-function 5); %.0f us of that is the firmware's own SMM entry, dispatch and exit (an SMI no "
        "handler claims), so NvmeSmm's own share is about %.0f us. Every INT13 request pays it once; the "
        "firmware's driver is a call. At 4 KiB the floor alone is %.0f%% of the firmware path's whole "
        "read (%.0f us)." % (floor * us, one["unclaimed"] * us, max(handler, 0) * us,
                             100 * floor / one[small][1], one[small][1] * us),
        cold_command(large, steady_int13, steady_blockio, first_int13),
        "- **The 64 KiB row at MDTS %d** (ratio %.2f) is one command per request on both paths. Beyond the "
        "floor NvmeSmm's read takes %.0f us against the firmware path's %.0f us for the whole request, and the "
        "%.0f us SMI round trip (as timed alongside this row) comes on top of NvmeSmm's, once per request. Where "
        "a request is several commands the ratio is %.2f (64 KiB at MDTS 2, four commands), and for the largest "
        "request %.2f (MDTS %d) and %.2f (MDTS 2)." % (
            DEFAULT_MDTS, one[mid][2], one[mid][3] * us, one[mid][1] * us, (one[mid][0] - one[mid][3]) * us,
            split[mid][2], one[large][2], DEFAULT_MDTS, split[large][2]),
        "- Neither cost is the driver's to remove: the INT13 interface is one software SMI per request, "
        "and NvmeSmm's handler is a few microseconds of the floor.",
    ]


def holds_across_boots(by_mdts):
    """Which way each row's ratio goes in every boot, and where the boots disagree."""
    lines = ["### What holds across boots", ""]
    for mdts in sorted(by_mdts, reverse=True):
        for nbytes in sorted(key for key in by_mdts[mdts] if isinstance(key, int)):
            _, _, ratio, _, least, greatest = by_mdts[mdts][nbytes]
            if greatest < 1:
                verdict = "INT13 through NvmeSmm is slower than the firmware's Block I/O in every boot"
            elif least > 1:
                verdict = "INT13 through NvmeSmm is faster than the firmware's Block I/O in every boot"
            else:
                verdict = "the boots disagree on which path is faster"
            lines.append("- %s at MDTS %d: %s (ratio %.2f to %.2f, median %.2f; the boots differ by %.0f%%)." % (
                size_label(nbytes), mdts, verdict, least, greatest, ratio, 100 * (greatest / least - 1)))
    return lines


def placement(cpu):
    return ("on host processor %d alone (all its threads)" % cpu if cpu is not None
            else "where the host scheduler put its threads")


def measure(args, values):
    """The boots of every MDTS value with QEMU placed as args.cpu says; answers the tables and failures."""
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    boots, failures, loads = {mdts: [] for mdts in values}, [], []
    # The MDTS values take turns, boot by boot: a change of the host's speed
    # or load during the run reaches every table.
    for index in range(args.boots):
        for mdts in values:
            boot, run_failures, load = run_once(args, mdts, index)
            failures += run_failures
            loads += list(load)
            if boot is not None:
                boots[mdts].append(boot)
    tables, by_mdts = [], {}
    for mdts in values:
        if not boots[mdts]:
            continue
        lines, by_mdts[mdts] = table(boots[mdts], mdts)
        title = "### MDTS %d: %d KiB per NVMe command%s" % (
            mdts, 4 << mdts, " (QEMU's default)" if mdts == DEFAULT_MDTS else "")
        tables += [title, ""] + lines + [""]
    tables += ["QEMU ran %s. Host load (one-minute load average) around the boots: %.1f to %.1f, on %d "
               "processors." % (placement(args.cpu), min(loads), max(loads), os.cpu_count() or 0), ""]
    if not failures:
        tables += where_time_goes(by_mdts) + [""] + holds_across_boots(by_mdts) + [""]
    return tables, failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ffs", required=True, help="NvmeSmm-qemu.ffs of the build (PM timer at 0x608)")
    parser.add_argument("--kit", required=True, help="directory of the kit module images")
    parser.add_argument("--work", required=True, help="directory for this run's firmware and disk copies")
    parser.add_argument("--mdts", default=str(DEFAULT_MDTS),
                        help="MDTS of both controllers; a comma-separated list runs one boot per value")
    parser.add_argument("--boots", type=int, default=3, help="boots per MDTS value, interleaved (default 3)")
    parser.add_argument("--cpu", default="last",
                        help="host processor QEMU runs on: a number, 'last' (the highest this process may use), "
                             "'any' (not pinned) or 'both' (the whole run on 'last', then again on 'any')")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--doc", help="replace the qemu-bench section of this markdown file with the tables")
    args = parser.parse_args(argv)
    last = max(os.sched_getaffinity(0))
    if args.cpu == "both":
        args.placements = [last, None]
    elif args.cpu == "any":
        args.placements = [None]
    elif args.cpu == "last":
        args.placements = [last]
    else:
        args.placements = [int(args.cpu)]

    if shutil.which("qemu-system-x86_64") is None:
        print("FAIL qemu-system-x86_64 is not installed (apt-get install qemu-system-x86 ovmf)")
        return 2
    for path in (run_qemu.OVMF_CODE, run_qemu.OVMF_VARS, args.ffs):
        if not os.path.exists(path):
            print("FAIL %s is missing" % path)
            return 2
    values = [int(value) for value in args.mdts.split(",")]
    tables, failures = [], []
    for cpu in args.placements:
        args.cpu = cpu
        placement_tables, placement_failures = measure(args, values)
        if len(args.placements) > 1:
            placement_tables = ["### QEMU " + placement(cpu), ""] + [
                "#" + line if line.startswith("### ") else line for line in placement_tables]
        tables += placement_tables
        failures += placement_failures
    print()
    print("\n".join(tables))
    if failures:
        print("FAIL " + "\nFAIL ".join(failures))
        return 1
    if args.doc:
        update_doc(args.doc, tables[:-1])
        print("%s: qemu-bench section updated" % args.doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
