#!/usr/bin/env python3
"""The simulated NVMe controller decodes the NVMe interface with its own
definitions (sim/NvmeDefinitions.h). Were it to include the driver's headers,
a wrong register mask or opcode would be wrong on both sides of the bus and
no test would see it. Fails for any include of a project header outside
sim/ in the controller model's files (sim/Nvme*), and for any include in
sim/ of a header outside sim/, include/ and dxe/: the simulated platform
knows the SMM driver only through the interchange layouts, as real firmware
does, and runs NvmeDxe's own logic (dxe/) as its DXE side.

  check_model_includes.py SOURCE_DIR
"""

import os
import re
import sys

MODEL_FILE = re.compile(r'^Nvme[A-Za-z0-9_]*\.(h|cpp)$')
MODEL_ALLOWED = re.compile(r'^sim/[A-Za-z0-9_]+\.h$')
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def includes(path):
    with open(path) as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def main(source_dir):
    sim = os.path.join(source_dir, "sim")
    failures, model_files, sim_files = [], 0, 0
    for folder, _, names in sorted(os.walk(sim)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, source_dir)
            model = folder == sim and MODEL_FILE.match(name) is not None
            model_files += model
            sim_files += 1
            for number, header in includes(path):
                if model and not MODEL_ALLOWED.match(header):
                    failures.append("%s:%d includes \"%s\" (the model includes only sim/)" % (shown, number, header))
                elif (not header.startswith(("sim/", "dxe/")) and
                      not os.path.isfile(os.path.join(source_dir, "include", header))):
                    failures.append("%s:%d includes \"%s\" (sim/ includes only sim/, include/ and dxe/)" %
                                    (shown, number, header))
    for failure in failures:
        print("FAIL " + failure)
    print("%d sim files checked (%d of the controller model), %d foreign includes" % (sim_files, model_files,
                                                                                     len(failures)))
    return 1 if failures or model_files == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
