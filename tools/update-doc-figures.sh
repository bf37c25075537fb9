#!/usr/bin/env bash
# Rewrites the figures docs/INTEGRATION.md quotes from a debugger session
# (load base, the handler's offset, gdb's and lldb's stop lines) from a real
# run on the built tree; qemu.debugger fails while they differ from its run.
#   tools/update-doc-figures.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
exec python3 "$ROOT/tests/qemu/debugger_test.py" --ffs "$BUILD/firmware/NvmeSmm-qemu.ffs" \
  --image "$BUILD/image/NvmeSmm.efi" --debug "$BUILD/image/NvmeSmm.debug" --kit "$BUILD/firmware/kit" \
  --work "$BUILD/doc-figures" --doc "$ROOT/docs/INTEGRATION.md" --write-doc
