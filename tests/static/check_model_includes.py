#!/usr/bin/env python3
"""The simulated NVMe controller decodes the NVMe interface with its own
definitions (sim/NvmeDefinitions.h). Were it to include the driver's headers,
a wrong register mask or opcode would be wrong on both sides of the bus and
no test would see it. Fails for any include of a project header outside
sim/ in the controller model's files.

  check_model_includes.py SOURCE_DIR
"""

import os
import re
import sys

MODEL_FILES = ["sim/NvmeController.h", "sim/NvmeController.cpp", "sim/NvmeDefinitions.h"]
ALLOWED = re.compile(r'^(sim/[A-Za-z0-9_]+\.h|Buses\.h|VirtualClock\.h|NvmeDefinitions\.h)$')


def main(source_dir):
    failures = []
    for name in MODEL_FILES:
        with open(os.path.join(source_dir, name)) as source:
            for number, line in enumerate(source, 1):
                match = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
                if match and not ALLOWED.match(match.group(1)):
                    failures.append("%s:%d includes \"%s\"" % (name, number, match.group(1)))
    for failure in failures:
        print("FAIL " + failure)
    print("%d model files checked, %d foreign includes" % (len(MODEL_FILES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
