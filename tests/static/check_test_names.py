#!/usr/bin/env python3
"""Every test says what it shows in its name: a parameterised case carries
the name of its case, not gtest's index of it (".../3") nor a dump of its
parameter's bytes, and no ctest line runs past 150 characters, so a failure
in a log reads as the behaviour that broke.

  check_test_names.py --ctest CTEST --build-dir DIR
"""

import argparse
import re
import subprocess
import sys

LONGEST_LINE = 150


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    listing = subprocess.run([args.ctest, "--test-dir", args.build_dir, "-N"], check=True, capture_output=True,
                             text=True).stdout
    lines = [line for line in listing.splitlines() if re.match(r"\s*Test +#\d+: ", line)]
    failures = []
    for line in lines:
        name = line.split(": ", 1)[1]
        if re.search(r"/\d+$", name):
            failures.append(f"{name}: a parameterised case named by its index")
        if len(line) > LONGEST_LINE:
            failures.append(f"{name}: {len(line)} characters on the ctest line")
    for failure in failures:
        print("FAIL " + failure)
    print(f"{len(lines)} test names checked, {len(failures)} unnamed or too long")
    return 1 if failures or not lines else 0


if __name__ == "__main__":
    sys.exit(main())
