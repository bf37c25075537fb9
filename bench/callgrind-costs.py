#!/usr/bin/env python3
"""Instructions per operation of the driver's own code, from callgrind dumps.

Each dump (one per phase of bench_cost) is read with callgrind_annotate,
self cost per file:function. The driver's own code is what lies in the
driver folders; code the driver inlines from include/ counts too, unless the
function it sits in belongs to the simulator or the benchmark. The hardware
seam's host backend (platform/host/), the simulated device (sim/) and the C
library are left out of the driver's figure: in the firmware image a
register access is one instruction, the same instruction the call to the seam
stands for here. The seam's own host-side instructions (its forwarding
through gVorHostBus) are printed in a column of their own, not hidden.

Usage: callgrind-costs.py COUNT DUMP...  (prints a Markdown table)
"""
import re
import os
import subprocess
import sys

DRIVER = ("/core/", "/engine/", "/transfer/", "/bootphase/", "/handoff/", "/diag/")
HOST_SEAM = ("/platform/host/",)
REFERENCE = ("/bench/MinimalCommand.cpp",)


def costs(dump):
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", os.path.abspath(dump)],
                         check=True, capture_output=True, text=True, cwd="/").stdout
    phase, rows = None, []
    for line in out.splitlines():
        m = re.match(r"Trigger:\s+Client Request:\s+(\S+)", line)
        if m:
            phase = m.group(1)
        m = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.+?):(.+)$", line)
        if m and "PROGRAM TOTALS" not in line:
            rows.append((int(m.group(1).replace(",", "")), m.group(2), m.group(3)))
    return phase, rows


def main():
    count = int(sys.argv[1])
    results = {}
    for dump in sys.argv[2:]:
        phase, rows = costs(dump)
        driver = reference = seam = total = 0
        files = {}
        for ir, path, function in rows:
            if "(below main)" in function or "__libc_start" in function or "0x0000" in function:
                continue  # the call-chain roots callgrind repeats for every dump
            total += ir
            ours = any(d in path for d in DRIVER) or (
                "/include/" in path and not function.lstrip().startswith(("sim::", "bench::")))
            if ours:
                driver += ir
                key = path.split("/work/main/")[-1] if "/work/main/" in path else path
                files[key] = files.get(key, 0) + ir
            if any(r in path for r in REFERENCE):
                reference += ir
            if any(h in path for h in HOST_SEAM):
                seam += ir
        results[phase] = (driver / count, reference / count, total / count, files, seam / count)
    return results


if __name__ == "__main__":
    res = main()
    count = int(sys.argv[1])
    ref = res.get("minimal", (0, 0, 0, {}, 0))[1]
    print("| operation | driver logic: instructions per operation | ratio to the least a command needs "
          "| host seam (platform/host, host build only) | all instructions (simulator included) |")
    print("|---|---|---|---|---|")
    labels = {"read-4k": "4 KiB read, NvmeReadWriteBlocks (1 command)",
              "read-128k": "128 KiB read, NvmeReadWriteBlocks (1 command)",
              "int13-4k": "4 KiB INT13 read, SMI 0x42 handler (1 command)",
              "minimal": "the least a command needs (reference routine)"}
    for phase in ("read-4k", "read-128k", "int13-4k", "minimal"):
        if phase not in res:
            continue
        driver, reference, total, files, seam = res[phase]
        own = reference if phase == "minimal" else driver
        ratio = own / ref if ref else float("nan")
        print(f"| {labels[phase]} | {own:.0f} | {ratio:.2f} | {seam:.0f} | {total:.0f} |")
        if phase == "read-4k":
            # Submission and completion alone: RunNvmeCommand and what it inlines.
            engine = sum(ir for f, ir in files.items() if f.startswith("engine/") or f.endswith("Nvme/Registers.h"))
            engine /= count
            print(f"| of which RunNvmeCommand (submission and completion) | {engine:.0f} | {engine / ref:.2f} | | |")
    print()
    print("Driver instructions per operation, by source file:")
    print()
    print("| operation | " + " | ".join(["file", "instructions"]) + " |")
    print("|---|---|---|")
    for phase in ("read-4k", "read-128k", "int13-4k"):
        if phase in res:
            for f, ir in sorted(res[phase][3].items(), key=lambda x: -x[1]):
                print(f"| {phase} | {f} | {ir / count:.0f} |")
