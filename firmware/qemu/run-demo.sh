#!/bin/sh
# Builds the host tree (with NvmeSmm-qemu.efi, NvmeSmm-qemu.ffs and the QEMU kit),
# then boots SMM-enabled OVMF with NvmeSmm against QEMU's NVMe device and
# shows the debug console live: the DXE peer handing the controller over,
# then INT13 reads and writes served by NvmeSmm in SMM, one line per case.
# QEMU ends by itself; the disk images are then checked on the host.
# Arguments go to QEMU (run-demo.sh -s -S waits for gdb on port 1234;
# run-demo.sh -trace "pci_nvme_*" shows the NVMe device model's events).
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-demo}
cmake --preset default -B "$BUILD"
cmake --build "$BUILD" --target nvmesmm_ffs -j"$(nproc)"
exec python3 "$ROOT/firmware/qemu/run_qemu.py" --demo \
  --nvmesmm "$BUILD/firmware/NvmeSmm-qemu.efi" --ffs "$BUILD/firmware/NvmeSmm-qemu.ffs" --kit "$BUILD/firmware/kit" --work "$BUILD/qemu-demo" \
  -- "$@"
