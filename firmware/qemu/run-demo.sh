#!/bin/sh
# Builds the host tree (with NvmeSmm-q35.efi, NvmeSmm.ffs and the QEMU kit),
# then boots SMM-enabled OVMF with NvmeSmm against QEMU's NVMe device, the
# firmware console on this terminal (Ctrl-A X ends QEMU).
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-demo}
cmake --preset default -B "$BUILD"
cmake --build "$BUILD" --target nvmesmm_ffs -j6
exec python3 "$ROOT/firmware/qemu/run_qemu.py" --demo \
  --nvmesmm "$BUILD/image/NvmeSmm-q35.efi" --kit "$BUILD/firmware/kit" --work "$BUILD/qemu-demo"
