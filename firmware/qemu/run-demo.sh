#!/usr/bin/env bash
# Builds the host tree (NvmeSmm-qemu.ffs, the image patched for q35, and the
# QEMU kit), then boots SMM-enabled OVMF with NvmeSmm against QEMU's NVMe
# device and shows the debug console live: the DXE peer handing the
# controller over, then INT13 reads and writes served by NvmeSmm in SMM, one
# line per case. QEMU ends by itself; the disk images are then checked on the
# host and the last line says whether everything passed. The build's output
# goes to a log (shown only when the build fails), as ./run-sim.sh does.
# Arguments go to QEMU (run-demo.sh -gdb tcp::5551 -S waits for gdb on port
# 5551; run-demo.sh -trace "pci_nvme_*" shows the NVMe device model's events).
set -euo pipefail
source "$(dirname "$0")/../../tools/bootstrap.sh"
NVMESMM_BUILD_DIR=${BUILD:-$NVMESMM_ROOT/build-demo}
nvmesmm_quiet_build "$NVMESMM_BUILD_DIR/run-demo-build.log" --target nvmesmm_ffs
exec python3 "$NVMESMM_ROOT/firmware/qemu/run_qemu.py" --demo \
  --nvmesmm "$NVMESMM_BUILD_DIR/firmware/NvmeSmm-qemu.efi" --ffs "$NVMESMM_BUILD_DIR/firmware/NvmeSmm-qemu.ffs" \
  --kit "$NVMESMM_BUILD_DIR/firmware/kit" --work "$NVMESMM_BUILD_DIR/qemu-demo" -- "$@"
