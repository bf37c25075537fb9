#!/usr/bin/env python3
"""Instructions per 4 KiB Block I/O read of NvmeDxe's own code, from the
callgrind dump of bench_dxe_cost (its read-4k phase).

NvmeDxe's own code is what lies in dxe/ and what it takes from the shared
headers (transfer/, engine/QueueRules.h, include/), less anything in a
function of the simulator or the benchmark. The simulated device, the
simulator's environment (which stands for boot services and PCI I/O here)
and the C library are left out.

Usage: dxe-costs.py COUNT RUN-DIR...  (prints a Markdown table; the counts of
every run must agree, and the table says when they did not)
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OURS = ("dxe/", "transfer/", "engine/", "include/")


def per_file(dump):
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", os.path.abspath(dump)],
                         check=True, capture_output=True, text=True, cwd="/").stdout
    files = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.+?):(.+)$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        path, function = os.path.normpath(os.path.join(ROOT, m.group(2))), m.group(3).lstrip()
        if os.path.commonpath([path, ROOT]) != ROOT or function.startswith(("sim::", "bench::")):
            continue
        relative = os.path.relpath(path, ROOT)
        if relative.startswith(OURS):
            files[relative] = files.get(relative, 0) + int(m.group(1).replace(",", ""))
    return files


def main(argv):
    count = int(argv[1])
    runs = []
    for folder in argv[2:]:
        dumps = sorted(name for name in os.listdir(folder) if re.match(r"cg\.out\.\d+$", name))
        runs.append(per_file(os.path.join(folder, dumps[0])))
    first = runs[0]
    print("| NvmeDxe's own code per 4 KiB Block I/O read | instructions |")
    print("|---|---:|")
    print("| all of it | %.0f |" % (sum(first.values()) / count))
    for path, ir in sorted(first.items(), key=lambda item: -item[1]):
        if ir / count >= 0.5:
            print("| %s | %.0f |" % (path, ir / count))
    same = all(run == first for run in runs[1:])
    print()
    print("The counts came out the same in each of the %d runs." % len(runs) if same else
          "**The counts differed between the %d runs**; the table is the first run's." % len(runs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
