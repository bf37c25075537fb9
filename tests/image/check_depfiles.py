#!/usr/bin/env python3
"""Every object of a PE-toolchain build tree must have its headers recorded
in Ninja's dependency log: otherwise an edited header rebuilds nothing, and
the image, stack and benchmark tests go on running a stale image.

  check_depfiles.py --ninja NINJA --tree DIR [--tree DIR ...]
"""

import argparse
import subprocess
import sys


def objects_without_headers(ninja, tree):
    out = subprocess.run([ninja, "-C", tree, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    missing, count, current, headers = [], 0, None, 0
    for line in out.splitlines() + [""]:
        if line and not line.startswith(" "):
            if current is not None and headers == 0:
                missing.append(current)
            current, headers = line.split(":")[0], 0
            if current.endswith(".obj"):
                count += 1
            else:
                current = None
        elif line.strip().endswith(".h"):
            headers += 1
    if current is not None and headers == 0:
        missing.append(current)
    return count, missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--tree", action="append", required=True)
    args = parser.parse_args()
    failed = False
    for tree in args.tree:
        count, missing = objects_without_headers(args.ninja, tree)
        if count == 0:
            print(f"FAIL {tree}: no objects in the dependency log (was the tree built with Ninja?)")
            failed = True
        for obj in missing:
            print(f"FAIL {tree}: {obj} has no header dependencies recorded")
            failed = True
        if count and not missing:
            print(f"ok   {tree}: {count} objects, each with its headers recorded")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
