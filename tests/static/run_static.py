#!/usr/bin/env python3
"""Static analysis of the driver sources: clang-tidy with the checked-in
.clang-tidy over every driver file of the build tree's compile-commands
database, or cppcheck over the driver folders with the driver's own defines
and include paths. Prints the files analysed and every finding; exit status 1
on any finding or when the tool fails.

The host build's database is used: it compiles exactly the driver sources
the image is made of. (clang-tidy 14 misreads #pragma once headers under the
image's MSVC-compatible target as duplicate includes, so the image's own
database would only add false findings.)
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

DRIVER_FOLDERS = ("core", "engine", "handoff", "transfer", "bootphase", "diag", "dxe")
FINDING = re.compile(r"^(.*?):(\d+):(\d+): (warning|error): (.*)$")


def driver_entries(database, root):
    with open(database) as f:
        entries = json.load(f)
    folders = tuple(os.path.join(root, d) + os.sep for d in DRIVER_FOLDERS)
    seen, out = set(), []
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(folders) and path not in seen:
            seen.add(path)
            out.append((path, e))
    return sorted(out)


def run_clang_tidy(tool, build_dir, files, jobs):
    def one(path):
        p = subprocess.run([tool, "-p", build_dir, "--quiet", path], capture_output=True, text=True)
        found = [line for line in p.stdout.splitlines() if FINDING.match(line)]
        failed = p.returncode != 0 and not found
        return path, found, (p.stderr.strip() if failed else "")

    findings, failures = [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, found, error in pool.map(one, files):
            findings.extend(found)
            if error:
                failures.append(f"{path}: clang-tidy failed: {error}")
    return sorted(set(findings)), failures


def run_cppcheck(tool, root, entry, jobs):
    # The driver's own preprocessor view: its defines and include paths, and
    # the target macros BaseTypes.h requires of an x86-64 compiler.
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    options = [a for a in args if a.startswith(("-D", "-I"))]
    options += ["-D__x86_64__=1", "-D__GNUC__=12"]
    command = [tool, "--std=c++20", "--enable=warning,performance,portability", "--inline-suppr", "--quiet",
               "--error-exitcode=1", f"-j{jobs}", "--template={file}:{line}:{column}: warning: {message} [{id}]"]
    command += options + [os.path.join(root, d) for d in DRIVER_FOLDERS]
    p = subprocess.run(command, capture_output=True, text=True, cwd=root)
    findings = [line for line in (p.stdout + p.stderr).splitlines() if FINDING.match(line)]
    failures = [] if p.returncode == 0 or findings else [f"cppcheck failed: {p.stderr.strip()}"]
    return findings, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", choices=("clang-tidy", "cppcheck"), required=True)
    parser.add_argument("--program", required=True, help="path of the clang-tidy or cppcheck binary")
    parser.add_argument("--build-dir", required=True, help="build tree with compile_commands.json")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    root = os.path.realpath(args.source_dir)
    entries = driver_entries(os.path.join(args.build_dir, "compile_commands.json"), root)
    if not entries:
        print("no driver sources in the compile-commands database")
        return 1
    if args.tool == "clang-tidy":
        findings, failures = run_clang_tidy(args.program, args.build_dir, [p for p, _ in entries], args.jobs)
    else:
        findings, failures = run_cppcheck(args.program, root, entries[0][1], args.jobs)
    print(f"{args.tool}: {len(entries)} driver files, {len(findings)} findings")
    for line in findings + failures:
        print(line)
    return 1 if findings or failures else 0


if __name__ == "__main__":
    sys.exit(main())
