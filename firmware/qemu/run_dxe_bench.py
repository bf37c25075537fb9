#!/usr/bin/env python3
"""NvmeDxe against the firmware's own NVMe driver, booting the same
application from the same NVMe disk, boots of the two images taking turns.

  run_dxe_bench.py --nvmesmm-ffs NvmeSmm-qemu.ffs --nvmedxe-ffs NvmeDxe.ffs --kit DIR --work DIR
                   [--pairs N] [--doc docs/PERFORMANCE.md]

Two firmware images differing only in their NVMe DXE driver, both with
NvmeSmm, the kit's platform SMM module and legacy stub:

  stock    Debian's OVMF as shipped, with its own NVMe driver
  NvmeDxe  the same less that driver, plus NvmeDxe (which also hands the
           controller over to NvmeSmm)

The disk is the boot test's (run_dxe_boot.py): a GPT, an EFI system
partition whose \\EFI\\BOOT\\BOOTX64.EFI is the kit's bench application
(DxeBenchApp.cpp). Each image first boots once on a fresh variable store
(the firmware resets once there, see docs/INTEGRATION.md) and every measured
boot starts from a copy of the store that boot left. Measured per boot:

  - time from QEMU's start to the application's first line on the debug
    console, read by this script as it arrives (the same QEMU start-up cost
    is in both);
  - Block I/O read throughput of the namespace at 4 KiB, 64 KiB and 1 MiB
    per request, median over the application's passes.

Each ratio is NvmeDxe over stock within a pair of boots run back to back
(the order alternates from pair to pair); the table gives the median with
the min and max over the pairs.

Then one more boot of each image with QEMU's trace events on counts what
each driver does per 4 KiB read, seen from the device: NVMe commands,
doorbell writes, controller register reads and ACPI PM-timer reads (the
firmware's Stall reads the timer), and times, from QEMU's timestamps, the
steps of a request between the two doorbells.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_dxe_boot  # noqa: E402
import run_qemu  # noqa: E402

APP = "VorQemuDxeBenchApp.efi"
FIRST_LINE = "VorQemuDxeBench: application started"
MARK_BEGIN = "<!-- qemu-dxe-bench:begin -->"
MARK_END = "<!-- qemu-dxe-bench:end -->"
COMMAND = "bench/qemu-dxe-bench.sh"
SIZES = [(4096, "4 KiB"), (65536, "64 KiB"), (1048576, "1 MiB")]
# All of QEMU's threads on one host processor (main() sets it from --cpu), as
# run_bench.py does: left to the host, the device model's main loop thread
# wakes on another processor after each submission doorbell, and how long that
# takes (tens of microseconds on this project's machines, longer after one
# driver's doorbell than the other's for reasons not settled) decides the
# 4 KiB rows more than either driver does.
PIN = None


def boot(code, vars_template, disk, work, tag, timeout):
    """One boot; answers (seconds to the first line, {size: [MB/s per pass]}, resets, log)."""
    vars_copy = os.path.join(work, "vars-%s.fd" % tag)
    shutil.copyfile(vars_template, vars_copy)
    command = run_dxe_boot.qemu_command(code, vars_copy, None, disk, smp=1, debug_target="stdio,id=debuglog")
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               preexec_fn=PIN)
    first = None
    lines = []
    deadline = start + timeout
    for raw in process.stdout:
        line = raw.decode("ascii", "replace").rstrip("\r\n")
        lines.append(line)
        if first is None and line.startswith(FIRST_LINE):
            first = time.monotonic() - start
        if time.monotonic() > deadline:
            process.kill()
            break
    process.wait()
    hz = None
    rates = {size: [] for size, _ in SIZES}
    for line in lines:
        match = re.match(r"VorQemuDxeBench: tsc (\d+) Hz", line)
        if match:
            hz = int(match.group(1))
        match = re.match(r"VorQemuDxeBench: pass \d+ size (\d+) requests (\d+) ticks (\d+)", line)
        if match and hz:
            size, requests, ticks = (int(g) for g in match.groups())
            rates[size].append(size * requests / (ticks / hz) / 1e6)
    ok = any("VorQemuDxeBench: done, 0 failed reads" in line for line in lines) and first is not None
    resets = len([line for line in lines if line.startswith("VorQemuPlatformSmm: entry")]) - 1
    return ok, first, {size: statistics.median(v) for size, v in rates.items() if v}, resets, lines


# Traced per 4 KiB request: (label, counter) pairs and (label, interval) pairs.
# NvmeDxe gives an I/O entry back with the next command's doorbells (head, then
# tail), so for it the third step takes in the caller's time between requests
# and the fourth is the gap between one command's two doorbells.
COUNTS = [("NVMe I/O commands", "commands"), ("submission and completion doorbell writes", "doorbells"),
          ("controller register reads", "register reads"), ("PM-timer reads (stalls)", "timer reads")]
STEPS = [("submission doorbell to QEMU starting the command", "sq->start"),
         ("QEMU starting the command to its end (the read from the image)", "start->done"),
         ("command done in QEMU to the completion doorbell that releases its entry", "done->cq"),
         ("that completion doorbell to the next submission doorbell", "cq->sq")]
TRACE_EVENTS = ["pci_nvme_io_cmd", "pci_nvme_mmio_doorbell_sq", "pci_nvme_mmio_doorbell_cq", "pci_nvme_mmio_read",
                "pci_nvme_enqueue_req_completion", "memory_region_ops_read", "memory_region_ops_write"]
TRACE_LINE = re.compile(r"\d+@(\d+)\.(\d+):(\S+) ?(.*)")


def traced_boot(code, vars_template, disk, work, tag, timeout):
    """One boot with QEMU's trace log; answers ({counter: per request}, {interval: median us}) of the 4 KiB reads."""
    vars_copy = os.path.join(work, "vars-%s.fd" % tag)
    shutil.copyfile(vars_template, vars_copy)
    trace = os.path.join(work, "trace-%s.log" % tag)
    command = run_dxe_boot.qemu_command(code, vars_copy, os.path.join(work, "debugcon-%s.log" % tag), disk, smp=1)
    command += ["-msg", "timestamp=on", "-d", ",".join("trace:" + e for e in TRACE_EVENTS), "-D", trace]
    subprocess.run(command, timeout=timeout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=PIN)
    # The application's lines arrive as debug-console writes in the same log:
    # a 4 KiB batch runs from the end of the line before it to the start of
    # its own "pass N size 4096" line.
    counts = {key: 0 for _, key in COUNTS}
    steps = {key: [] for _, key in STEPS}
    requests, line, window, request, last_cq = 0, "", None, None, None
    with open(trace, errors="replace") as log:
        for raw in log:
            match = TRACE_LINE.match(raw)
            if not match:
                continue
            now = int(match.group(1)) * 1e6 + int(match.group(2))
            event, rest = match.group(3), match.group(4)
            if event == "memory_region_ops_write" and "'isa-debugcon'" in rest:
                char = chr(int(re.search(r"value 0x([0-9a-f]+)", rest).group(1), 16))
                if char != "\n":
                    if line == "" and window is not None:
                        window["closed"] = True
                    line += char
                    continue
                if line.startswith("VorQemuDxeBench: pass") and "size 4096 " in line and window is not None:
                    requests += int(re.search(r"requests (\d+)", line).group(1))
                    for key in counts:
                        counts[key] += window[key]
                window = None
                if line.startswith("VorQemuDxeBench: tsc") or "size 1048576 " in line:
                    window = dict({key: 0 for key in counts}, closed=False)
                    request, last_cq = None, None
                line = ""
                continue
            if window is None or window["closed"]:
                continue
            if event == "memory_region_ops_read" and "'acpi-tmr'" in rest:
                window["timer reads"] += 1
            elif event == "pci_nvme_mmio_read":
                window["register reads"] += 1
            elif event == "pci_nvme_io_cmd":
                window["commands"] += 1
                if request is not None:
                    request.setdefault("start", now)
            elif event == "pci_nvme_enqueue_req_completion" and "cqid 1 " in rest and request is not None:
                request.setdefault("done", now)
            elif event == "pci_nvme_mmio_doorbell_sq" and "sqid 1 " in rest:
                window["doorbells"] += 1
                if last_cq is not None:
                    steps["cq->sq"].append(now - last_cq)
                request, last_cq = {"sq": now}, None
            elif event == "pci_nvme_mmio_doorbell_cq" and "cqid 1 " in rest:
                window["doorbells"] += 1
                if request is not None and "start" in request and "done" in request:
                    steps["sq->start"].append(request["start"] - request["sq"])
                    steps["start->done"].append(request["done"] - request["start"])
                    steps["done->cq"].append(now - request["done"])
                request, last_cq = None, now
    os.remove(trace)
    if requests == 0 or any(not v for v in steps.values()):
        return None
    return ({key: value / requests for key, value in counts.items()},
            {key: statistics.median(values) for key, values in steps.items()})


def counts_table(traced):
    stock, ours = traced["stock"], traced["NvmeDxe"]
    rows = ["| per 4 KiB Block I/O read, one traced boot each | firmware's NVMe driver | NvmeDxe |", "|---|---:|---:|"]
    for label, key in COUNTS:
        rows.append("| %s | %.2f | %.2f |" % (label, stock[0][key], ours[0][key]))
    for label, key in STEPS:
        rows.append("| %s, median | %.0f us | %.0f us |" % (label, stock[1][key], ours[1][key]))
    return "\n".join(rows)


def spread(values, digits=2):
    fmt = "%%.%df" % digits
    return "**%s** (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def table(results, pairs):
    stock, ours = results["stock"], results["NvmeDxe"]
    rows = ["| measure | firmware's NVMe driver (median) | NvmeDxe (median) | ratio NvmeDxe / firmware's "
            "(median, min-max over %d pairs) |" % pairs, "|---|---:|---:|---:|"]
    boot_ratio = [o[0] / s[0] for s, o in zip(stock, ours)]
    rows.append("| reset to the application's first line | %.2f s | %.2f s | %s (below 1: NvmeDxe faster) |" % (
        statistics.median([s[0] for s in stock]), statistics.median([o[0] for o in ours]), spread(boot_ratio)))
    for size, label in SIZES:
        ratio = [o[1][size] / s[1][size] for s, o in zip(stock, ours)]
        rows.append("| Block I/O read, %s requests | %.1f MB/s | %.1f MB/s | %s (above 1: NvmeDxe faster) |" % (
            label, statistics.median([s[1][size] for s in stock]), statistics.median([o[1][size] for o in ours]),
            spread(ratio)))
    return "\n".join(rows)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nvmesmm-ffs", required=True)
    parser.add_argument("--nvmedxe-ffs", required=True)
    parser.add_argument("--kit", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--timeout", type=int, default=240)
    parser.add_argument("--cpu", default="last",
                        help="host processor QEMU runs on: a number, 'last' (the highest this process may use, the "
                             "default) or 'any' (not pinned)")
    parser.add_argument("--doc")
    args = parser.parse_args(argv)
    global PIN
    cpu = None if args.cpu == "any" else max(os.sched_getaffinity(0)) if args.cpu == "last" else int(args.cpu)
    if cpu is not None:
        PIN = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
    placement = ("on host processor %d alone (all its threads)" % cpu if cpu is not None
                 else "where the host scheduler put its threads")
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    images = {
        "stock": run_dxe_boot.build_firmware(args.work, args.kit, [args.nvmesmm_ffs], stock_driver=True,
                                             name="OVMF_CODE_stock.fd"),
        "NvmeDxe": run_dxe_boot.build_firmware(args.work, args.kit, [args.nvmesmm_ffs, args.nvmedxe_ffs]),
    }
    disk, _ = run_dxe_boot.build_disk(args.work, os.path.join(args.kit, APP))
    warmed = {}
    for name, code in images.items():
        warmed[name] = os.path.join(args.work, "vars-warm-%s.fd" % name)
        shutil.copyfile(run_qemu.OVMF_VARS, warmed[name])
        ok, _, _, resets, lines = boot(code, warmed[name], disk, args.work, "warming-" + name, args.timeout)
        shutil.copyfile(os.path.join(args.work, "vars-warming-%s.fd" % name), warmed[name])
        print("warm-up boot of %s: %s, %d reset(s)" % (name, "ok" if ok else "FAILED", resets), flush=True)
        if not ok:
            print("\n".join(lines[-20:]))
            return 1
    results = {"stock": [], "NvmeDxe": []}
    for pair in range(args.pairs):
        order = ["stock", "NvmeDxe"] if pair % 2 == 0 else ["NvmeDxe", "stock"]
        for name in order:
            ok, first, rates, resets, lines = boot(images[name], warmed[name], disk, args.work, name, args.timeout)
            if not ok or resets != 0 or len(rates) != len(SIZES):
                print("FAIL %s boot of pair %d (resets %d)" % (name, pair, resets))
                print("\n".join(lines[-20:]))
                return 1
            results[name].append((first, rates))
            print("pair %d %-7s first line %.2f s, %s" % (pair, name, first, ", ".join(
                "%s %.1f MB/s" % (label, rates[size]) for size, label in SIZES)), flush=True)
    text = table(results, args.pairs)
    print(text)
    print("QEMU ran %s." % placement)
    traced = {}
    for name in ("stock", "NvmeDxe"):
        traced[name] = traced_boot(images[name], warmed[name], disk, args.work, "traced-" + name, args.timeout)
        if traced[name] is None:
            print("FAIL the traced boot of %s showed no 4 KiB reads" % name)
            return 1
    counts = counts_table(traced)
    print(counts)
    if args.doc:
        section = "\n".join([
            MARK_BEGIN,
            "## Real firmware in QEMU: NvmeDxe against the firmware's own NVMe driver",
            "",
            "    " + (COMMAND if args.pairs == 5 else "PAIRS=%d %s" % (args.pairs, COMMAND)),
            "",
            "The same application (firmware/qemu/DxeBenchApp.cpp) booted from the same GPT/FAT32 NVMe disk by two "
            "firmware images that differ only in their NVMe DXE driver: Debian's OVMF with its own NVMe driver, and "
            "the same image with that driver removed and NvmeDxe inserted (both carry NvmeSmm and the kit's SMM "
            "platform module; with NvmeDxe the boot also includes the hand-off to NvmeSmm). %d pairs of boots, the "
            "two images back to back in each pair, the order alternating; every measured boot starts from a "
            "variable store its image has already settled, so none resets. QEMU TCG, one CPU, QEMU's NVMe device "
            "(MDTS 7), one 64 MiB namespace of 512-byte blocks; QEMU ran %s (CPU=any leaves the placement to the "
            "host)." % (args.pairs, placement),
            "",
            text,
            "",
            "Boot time is wall-clock time from QEMU's start to the application's first line on the debug console, "
            "as the runner reads it (QEMU's own start-up is in both). Throughput is Block I/O ReadBlocks on the "
            "namespace's own handle, into one page-aligned buffer, requests laid end to end over a 32 MiB window, "
            "timed by the TSC calibrated against the ACPI PM timer; each boot's figure is the median of 5 passes, "
            "the sizes taking turns within a pass. The machine is shared with other work: the min-max is the "
            "spread over the pairs, not a confidence interval.",
            "",
            "What each driver does per 4 KiB read, seen from the device in one more boot of each image with QEMU's "
            "trace events on (the same script; the steps are medians of QEMU's trace timestamps, and tracing slows "
            "every step):",
            "",
            counts,
            "",
            "Both drivers must make, per read of one command, one submission entry, one submission doorbell "
            "write, one completion and one completion doorbell write, and map and unmap the caller's buffer "
            "through PCI I/O once (calls inside the firmware, not visible here; NvmeDxe makes one of each, a "
            "4 KiB buffer being one mapping). Anything beyond that is waiting. Under QEMU every register read "
            "and every stall (the firmware's Stall reads the PM timer) stops the processor and holds up the "
            "emulated controller, so the steps between the doorbells grow with them. NvmeDxe watches the "
            "completion entry in memory before it stalls and reads CSTS once per millisecond of polling. Until "
            "main's commit 6752828 it read CSTS and stalled one microsecond at every poll: 19.14 register reads and "
            "38.28 PM-timer reads per 4 KiB read, 64 us from submission doorbell to QEMU starting the command "
            "against 18 us for the firmware's driver and 27 us against 10 us from the command's end to the "
            "completion doorbell (this script's traced boot, on an image built with that commit's DXE peer), and "
            "a 4 KiB ratio of 0.85 (0.58-1.08) over 5 pairs. Now the commands and doorbells are the same, NvmeDxe "
            "reads no register and stalls only for a command that outlasts its watch in memory. Two things of "
            "QEMU's decide the rest. First, the firmware's driver runs its I/O queue pair with 2 entries (its "
            "doorbells alternate between 0 and 1 in the trace): in QEMU 7.2 a completion head doorbell written to "
            "a full completion queue schedules that queue's bottom half (hw/nvme/ctrl.c, nvme_process_db), and a "
            "2-entry queue is full after every completion, so each of its head doorbells wakes QEMU's main loop "
            "ahead of its next submission, where NvmeDxe's 64-entry queue schedules nothing. NvmeDxe on 2-entry "
            "queues (a throwaway build) started its commands as soon, but fell to 4 KiB ratios of 0.67 left to "
            "the host scheduler and 1.03 on one processor: not a lever. The extra wake at every head doorbell is "
            "also why the firmware's driver is the slower one when all of QEMU shares one processor (about 60 "
            "MB/s there against about 90 left to the host). Second, a register write takes QEMU's big lock "
            "(accel/tcg/cputlb.c, io_writex), which the main loop holds while it posts a completion, so a "
            "completion head doorbell written the moment the entry appears waits for it. Since main's commit "
            "8669b44 both drivers hand an I/O entry back with the next command's doorbells (head, then tail). "
            "Left to the host scheduler, before that QEMU started NvmeDxe's commands 20-21 us after their "
            "doorbell against 11-14 us for the firmware's driver and the 4 KiB ratio was 0.97-0.99 (86-91 MB/s); "
            "after it, 12-14 us and 1.19-1.33 (110-117 MB/s) over four runs of 5 pairs. On one processor the "
            "change does not show above the spread. The same tree as the tables above, left to the host scheduler "
            "(CPU=any NO_DOC=1 PAIRS=9 bench/qemu-dxe-bench.sh, load average about 1): boot 0.99 (0.97-1.02), 4 "
            "KiB 1.17 (1.04-1.62) at 95.3 and 110.8 MB/s, 64 KiB 2.19 (1.83-4.57), 1 MiB 1.58 (1.16-1.67); QEMU "
            "started the commands 11 us (firmware's driver) and 14 us (NvmeDxe) after their doorbell.",
            MARK_END,
        ])
        doc = open(args.doc).read() if os.path.exists(args.doc) else ""
        if MARK_BEGIN in doc and MARK_END in doc:
            doc = doc[:doc.index(MARK_BEGIN)] + section + doc[doc.index(MARK_END) + len(MARK_END):]
        else:
            doc = doc.rstrip("\n") + "\n\n" + section + "\n"
        with open(args.doc, "w") as out:
            out.write(doc)
        print("wrote " + args.doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
