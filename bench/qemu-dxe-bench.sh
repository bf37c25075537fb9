#!/bin/sh
# Real firmware in QEMU: NvmeDxe against the firmware's own NVMe driver. Two
# OVMF images that differ only in their NVMe DXE driver boot the same
# application from the same NVMe disk, in alternating pairs of boots; the
# application reads the namespace through Block I/O. Prints the table (boot
# time to the application's first line, Block I/O throughput at 4 KiB,
# 64 KiB and 1 MiB, each a ratio with its spread) and replaces the
# qemu-dxe-bench section of docs/PERFORMANCE.md.
#
#   bench/qemu-dxe-bench.sh              build into build-qperf/ (or $BUILD), run, update the doc
#   NO_DOC=1 bench/qemu-dxe-bench.sh     print only
#   PAIRS=9 bench/qemu-dxe-bench.sh      more pairs (default 5)
#   CPU=N bench/qemu-dxe-bench.sh        QEMU on host processor N (default: the last one this shell
#                                        may use); CPU=any leaves the placement of its threads to the host
#
# Needs qemu-system-x86, ovmf, gdisk, dosfstools and mtools; about 90 s of TCG with
# the default 5 pairs (14 boots), about 12 s more for each further pair.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-qperf}
PAIRS=${PAIRS:-5}
[ -f "$BUILD/build.ninja" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target nvmesmm_ffs nvmedxe_ffs -j"$(nproc)" >/dev/null
DOC_ARGS=""
[ -n "$NO_DOC" ] || DOC_ARGS="--doc $ROOT/docs/PERFORMANCE.md"
exec python3 "$ROOT/firmware/qemu/run_dxe_bench.py" --nvmesmm-ffs "$BUILD/firmware/NvmeSmm-qemu.ffs" \
  --nvmedxe-ffs "$BUILD/firmware/NvmeDxe.ffs" --kit "$BUILD/firmware/kit" --work "$BUILD/qemu-dxe-bench" \
  --pairs "$PAIRS" --cpu "${CPU:-last}" $DOC_ARGS
