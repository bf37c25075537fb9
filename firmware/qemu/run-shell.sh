#!/usr/bin/env bash
# The firmware's UEFI shell with NvmeDxe and NvmeSmm on QEMU's NVMe disks:
# Debian's OVMF without its own NVMe driver, NvmeDxe and NvmeSmm inserted,
# one controller with a GPT/FAT namespace and a raw one.
#
#   firmware/qemu/run-shell.sh                       the shell on this terminal
#   firmware/qemu/run-shell.sh --script startup.nsh  runs it, prints the console, powers off
#   firmware/qemu/run-shell.sh --disk my.img         a disk image of yours as namespace 3
#
# `drivers`, `devices`, `devtree`, `dh`, `map`, `dblk` show what NvmeDxe
# made; `reset -s` powers off, Ctrl-A X ends QEMU. --help lists the options;
# arguments after -- go to QEMU. The build's output goes to a log
# (shown only when the build fails), as ./run-sim.sh does.
set -euo pipefail
source "$(dirname "$0")/../../tools/bootstrap.sh"
nvmesmm_ensure_packages
nvmesmm_quiet_build "$NVMESMM_BUILD_DIR/run-shell-build.log" --target nvmesmm_ffs nvmedxe_ffs
exec python3 "$NVMESMM_ROOT/firmware/qemu/run_shell.py" \
  --nvmesmm-ffs "$NVMESMM_BUILD_DIR/firmware/NvmeSmm-qemu.ffs" --nvmedxe-ffs "$NVMESMM_BUILD_DIR/firmware/NvmeDxe.ffs" \
  --kit "$NVMESMM_BUILD_DIR/firmware/kit" --work "$NVMESMM_BUILD_DIR/qemu-shell" "$@"
