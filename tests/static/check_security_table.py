#!/usr/bin/env python3
"""docs/SECURITY.md names, for each access outside SMRAM, the tests that show
its validation. Every name in the tables' last column must be a test of this
build (a CTest name, a gtest name with '*' patterns, or a fuzz target), so the
document cannot keep pointing at a test that was renamed or removed.

  check_security_table.py --doc docs/SECURITY.md --ctest CTEST --build-dir DIR --fuzz-dir tests/fuzz
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys


def table_test_names(doc):
    names = []
    for line in open(doc, encoding="utf-8"):
        if not line.startswith("| ") or line.startswith("| #") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        names += re.findall(r"`([^`]+)`", cells[-1])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doc", required=True)
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--fuzz-dir", required=True)
    args = parser.parse_args()
    listing = subprocess.run([args.ctest, "--test-dir", args.build_dir, "-N"], check=True, capture_output=True,
                             text=True).stdout
    tests = re.findall(r"Test +#\d+: (\S+)", listing)
    fuzz = {f[:-4] for f in os.listdir(args.fuzz_dir) if f.startswith("fuzz_") and f.endswith(".cpp")}
    missing = []
    names = table_test_names(args.doc)
    for name in names:
        if name.startswith("tests/"):
            if not os.path.exists(os.path.join(os.path.dirname(args.fuzz_dir), name[len("tests/"):])):
                missing.append(name)
            continue
        if name in fuzz:
            continue
        pattern = name if any(c in name for c in "*?") else None
        if pattern:
            found = any(fnmatch.fnmatchcase(t, pattern) or fnmatch.fnmatchcase(t, "*/" + pattern) for t in tests)
        else:
            found = any(t == name or t.startswith(name + "/") or t.endswith("/" + name) for t in tests)
        if not found:
            missing.append(name)
    for name in missing:
        print(f"FAIL docs/SECURITY.md names `{name}`, which is no test of this build")
    print(f"{len(names) - len(missing)} of {len(names)} test names in the tables found")
    return 1 if missing or not names else 0


if __name__ == "__main__":
    sys.exit(main())
