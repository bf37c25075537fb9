#!/bin/sh
# Real firmware in QEMU: INT13 read throughput through software SMI 0x42 on
# an NVMe controller served by NvmeSmm, against the firmware's own NVMe
# driver reading the same sizes through Block I/O on a second, identical
# controller, side by side in one boot; BOOTS boots per MDTS value (default
# 3), the MDTS values taking turns, so each ratio comes with its spread over
# boots. The whole run is made twice: once with all of QEMU on one host
# processor, once with its threads left to the host scheduler, since the
# placement moves the two paths in opposite directions (CPU=N or CPU=last
# runs only the first, CPU=any only the second). Prints the tables and
# replaces the qemu-bench section of docs/PERFORMANCE.md.
#
#   bench/qemu-bench.sh             build into build-qperf/ (or $BUILD), run, update the doc
#   NO_DOC=1 bench/qemu-bench.sh    print only
#
# Needs qemu-system-x86 and ovmf; about 20 s of TCG a boot.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-qperf}
MDTS=${MDTS:-7,2}
[ -f "$BUILD/build.ninja" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target nvmesmm_ffs -j"$(nproc)" >/dev/null
DOC_ARGS=""
[ -n "$NO_DOC" ] || DOC_ARGS="--doc $ROOT/docs/PERFORMANCE.md"
exec python3 "$ROOT/firmware/qemu/run_bench.py" --ffs "$BUILD/firmware/NvmeSmm-qemu.ffs" --kit "$BUILD/firmware/kit" \
  --work "$BUILD/qemu-bench" --mdts "$MDTS" --boots "${BOOTS:-3}" --cpu "${CPU:-both}" $DOC_ARGS
