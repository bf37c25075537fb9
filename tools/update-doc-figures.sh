#!/usr/bin/env bash
# Rewrites the figures docs/INTEGRATION.md quotes from real runs on the built
# tree: the debugger session's (load base, the handler's offset, gdb's and
# lldb's stop lines; qemu.debugger) and UEFIExtract's lines for NvmeSmm in a
# patched firmware image (package.module_agrees). Each test fails while the
# document's figures differ from its run; this script runs the same command
# as the test, from CTest's own record of it, with --write-doc.
#   tools/update-doc-figures.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
exec python3 - "$BUILD" qemu.debugger package.module_agrees <<'PY'
import json, subprocess, sys
build, tests = sys.argv[1], sys.argv[2:]
listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                                    capture_output=True, text=True).stdout)
commands = {t["name"]: t for t in listing["tests"]}
for name in tests:
    if name not in commands:
        sys.exit("update-doc-figures: %s is not a test of %s (configure with the firmware images)" % (name, build))
    test = commands[name]
    directory = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), build)
    print("== %s" % name, flush=True)
    if subprocess.run(test["command"] + ["--write-doc"], cwd=directory).returncode != 0:
        sys.exit("update-doc-figures: %s failed (its output is above); the document may be partly rewritten" % name)
PY
