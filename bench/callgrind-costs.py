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

Usage: callgrind-costs.py COUNT RUN-DIR...  (prints Markdown tables)
Each RUN-DIR holds the dumps (cg.out.N) of one callgrind run of bench_cost;
the tables come from the first run, and the ratios carry their least and
greatest value over all runs (instruction counts repeat exactly when
nothing in the run depends on timing or addresses).

The last table splits the 4 KiB read by routine: every driver source line's
cost, summed over the function it lies in (an inlined helper counts as
itself, wherever it was inlined; a function's prologue and epilogue land on
its first and last lines).
"""
import re
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Source files are classified by their path inside this checkout, wherever
# the checkout lies: a folder name in the path above it must not count.
DRIVER = ("core/", "engine/", "transfer/", "bootphase/", "handoff/", "diag/")
INCLUDE = ("include/",)
HOST_SEAM = ("platform/host/",)
REFERENCE = ("bench/MinimalCommand.cpp",)


def tree_path(path):
    """The path relative to the top of this checkout, or None for a file outside it."""
    absolute = os.path.normpath(os.path.join(ROOT, path))
    if os.path.commonpath([absolute, ROOT]) != ROOT:
        return None
    return os.path.relpath(absolute, ROOT)


DUMPS = {}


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


FUNCTION_START = re.compile(r"^(?!struct |namespace |typedef |enum |static_assert|#|//|}|\s)"
                            r"(?:.*?\)\)\s+)?[^(]*?([A-Za-z_][A-Za-z_0-9]*)\(")


def routines(path):
    """Maps each line number of a source file to the function it lies in."""
    owner, current, depth, opened = {}, None, 0, False
    with open(path) as f:
        for number, text in enumerate(f, 1):
            if current is None:
                m = FUNCTION_START.match(text)
                if m:
                    current, depth, opened = m.group(1), 0, False
            if current is not None:
                depth += text.count("{") - text.count("}")
                opened = opened or "{" in text
                if not opened and text.rstrip().endswith(";"):
                    current = None  # a declaration, not a definition
                    continue
                owner[number] = current
                if opened and depth == 0:
                    current = None
    return owner


def line_costs(dump, files):
    """Per-line self cost of the given source files in one dump."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--show-percs=no", "--context=1000000",
                          os.path.basename(dump)] + files, check=True, capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.abspath(dump))).stdout
    costs, path, number = {}, None, 0
    for line in out.splitlines():
        m = re.match(r"-- (?:User|Auto)-annotated source: (.+)$", line)
        if m:
            path, number = m.group(1).strip(), 0
            continue
        if path not in files:
            continue
        m = re.match(r"^\s*([\d,]+|\.)  ?(.*)$", line)
        if m and (m.group(2).startswith("=> ") or m.group(2).strip() == "events annotated"):
            continue  # a call's inclusive cost under its line; the closing total
        if m and (m.group(1) != "." or number or m.group(2)):
            number += 1
            if m.group(1) != ".":
                costs[(path, number)] = costs.get((path, number), 0) + int(m.group(1).replace(",", ""))
    return costs


def by_routine(dump, count, root):
    files = []
    for folder in ("core", "engine", "transfer", "bootphase", "handoff", "diag"):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith((".cpp", ".h")):
                files.append(os.path.join(root, folder, name))
    files.append(os.path.join(root, "include", "Nvme", "Registers.h"))
    owners = {f: routines(f) for f in files}
    totals = {}
    lines = line_costs(dump, files)
    for (path, number), ir in lines.items():
        key = (os.path.relpath(path, root), owners[path].get(number, "(outside functions)"))
        totals[key] = totals.get(key, 0) + ir
    routine_rows = sorted(((f, r, ir / count) for (f, r), ir in totals.items() if ir / count >= 0.5),
                          key=lambda x: (x[0], -x[2]))
    line_rows = []
    for (path, number), ir in sorted(lines.items(), key=lambda x: -x[1])[:20]:
        with open(path) as f:
            text = f.read().splitlines()[number - 1].strip().replace("|", "\\|")
        line_rows.append((f"{os.path.relpath(path, root)}:{number}", ir / count, text))
    return routine_rows, line_rows


def run_results(count, dumps, first):
    results = {}
    for dump in dumps:
        phase, rows = costs(dump)
        if first:
            DUMPS[phase] = dump
        driver = reference = seam = total = 0
        files = {}
        for ir, path, function in rows:
            if "(below main)" in function or "__libc_start" in function or "0x0000" in function:
                continue  # the call-chain roots callgrind repeats for every dump
            total += ir
            relative = tree_path(path)
            if relative is None:
                continue  # the C library, the C++ runtime
            ours = relative.startswith(DRIVER) or (
                relative.startswith(INCLUDE) and not function.lstrip().startswith(("sim::", "bench::")))
            if ours:
                driver += ir
                files[relative] = files.get(relative, 0) + ir
            if relative.startswith(REFERENCE):
                reference += ir
            if relative.startswith(HOST_SEAM):
                seam += ir
        results[phase] = (driver / count, reference / count, total / count, files, seam / count)
    return results


def ratios(res):
    """phase -> ratio to the reference, of one run."""
    ref = res.get("minimal", (0, 0, 0, {}, 0))[1]
    out = {}
    for phase, (driver, reference, _, files, _) in res.items():
        own = reference if phase == "minimal" else driver
        out[phase] = own / ref if ref else float("nan")
        if phase == "read-4k":
            engine = sum(ir for f, ir in files.items() if f.startswith("engine/") or f.endswith("Nvme/Registers.h"))
            out["read-4k-engine"] = engine / count / ref if ref else float("nan")
    return out


if __name__ == "__main__":
    count = int(sys.argv[1])
    runs = []
    for arg in sys.argv[2:]:
        runs.append(sorted(os.path.join(arg, name) for name in os.listdir(arg) if re.match(r"cg\.out\.\d+$", name)))
    every = [run_results(count, dumps, index == 0) for index, dumps in enumerate(runs)]
    res = every[0]
    spread = {}
    for run in every:
        for phase, ratio in ratios(run).items():
            spread.setdefault(phase, []).append(ratio)

    def over_runs(phase):
        values = spread.get(phase, [float("nan")])
        return f"{min(values):.2f}, {max(values):.2f}"

    ref = res.get("minimal", (0, 0, 0, {}, 0))[1]
    print("| operation | driver logic: instructions per operation | ratio to the least a command needs "
          f"| least, greatest ratio over {len(every)} runs "
          "| host seam (platform/host, host build only) | all instructions (simulator included) |")
    print("|---|---|---|---|---|---|")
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
        print(f"| {labels[phase]} | {own:.0f} | {ratio:.2f} | {over_runs(phase)} | {seam:.0f} | {total:.0f} |")
        if phase == "read-4k":
            # Submission and completion alone: RunNvmeCommand and what it inlines.
            engine = sum(ir for f, ir in files.items() if f.startswith("engine/") or f.endswith("Nvme/Registers.h"))
            engine /= count
            print(f"| of which RunNvmeCommand (submission and completion) | {engine:.0f} | {engine / ref:.2f} "
                  f"| {over_runs('read-4k-engine')} | | |")
    print()
    print("Driver instructions per operation, by source file:")
    print()
    print("| operation | " + " | ".join(["file", "instructions"]) + " |")
    print("|---|---|---|")
    for phase in ("read-4k", "read-128k", "int13-4k"):
        if phase in res:
            for f, ir in sorted(res[phase][3].items(), key=lambda x: -x[1]):
                print(f"| {phase} | {f} | {ir / count:.0f} |")
    if "read-4k" in DUMPS:
        root = ROOT
        print()
        print("The 4 KiB read by routine (driver logic; an inlined helper counted as itself):")
        print()
        print("| file | routine or inlined helper | instructions |")
        print("|---|---|---|")
        rows, lines = by_routine(DUMPS["read-4k"], count, root)
        for f, r, ir in rows:
            print(f"| {f} | {r} | {ir:.0f} |")
        print(f"| | all of the above | {sum(x[2] for x in rows):.0f} |")
        print()
        print("Its twenty costliest source lines (a function's first line carries its prologue, "
              "its closing brace the epilogue):")
        print()
        print("| line | instructions | source |")
        print("|---|---|---|")
        for where, ir, text in lines:
            print(f"| {where} | {ir:.0f} | `{text}` |")
