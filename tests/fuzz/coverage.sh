#!/usr/bin/env bash
# Line and branch coverage of the driver when the committed fuzz corpora are
# replayed (each input run once, nothing mutated).
#
#   tests/fuzz/coverage.sh [target...]
#
# Builds the fuzz targets with llvm source-based coverage of the driver (no
# sanitizers) in build-fuzz-cov, replays tests/fuzz/corpus/<target> through
# each, merges the profiles and prints llvm-cov's report for the driver's
# sources (core, engine, handoff, transfer, bootphase, diag).
#
#   FUZZ_COV_BUILD_DIR  build tree (default: build-fuzz-cov)
#   FUZZ_COV_CORPUS     corpora to replay (default: tests/fuzz/corpus)
#   FUZZ_COV_SHOW       set to 1 to print every line and branch not taken
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(fuzz_handoff fuzz_int13 fuzz_completion fuzz_admin fuzz_transfer fuzz_format)
fi
build="${FUZZ_COV_BUILD_DIR:-$root/build-fuzz-cov}"
corpora="${FUZZ_COV_CORPUS:-$root/tests/fuzz/corpus}"
out="$build/coverage"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DNVMESMM_BUILD_IMAGE=OFF \
  -DNVMESMM_FUZZ=ON -DNVMESMM_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

rm -rf "$out"
mkdir -p "$out"
objects=()
for target in "${targets[@]}"; do
  program="$build/tests/fuzz/$target"
  # Inputs given as files run once each; the directory is listed in chunks
  # so that no command line grows too long.
  find -L "$corpora/$target" -type f -print0 | sort -z |
    LLVM_PROFILE_FILE="$out/$target-%p.profraw" xargs -0 -r -n 200 "$program" -runs=1 >"$out/$target.log" 2>&1
  objects+=(-object "$program")
  # An input that trips an oracle or a sanitizer ends its batch early: say so.
  if grep -q "ERROR: libFuzzer\|FUZZ ORACLE FAILED" "$out/$target.log"; then
    echo "warning: $target: an input of the corpus failed; see $out/$target.log" >&2
  fi
done
llvm-profdata-16 merge -sparse "$out"/*.profraw -o "$out/replay.profdata"
sources=("$root"/core "$root"/engine "$root"/handoff "$root"/transfer "$root"/bootphase "$root"/diag)
llvm-cov-16 report -instr-profile "$out/replay.profdata" "${objects[@]:1}" "${sources[@]}"
# What an SMI reaches: everything but start-up (ModuleEntry), the boot-phase
# notifications, the checkpoint trace and the formatter of the driver's own
# messages, whose branches follow the driver's format strings, not input.
echo
echo "SMI-facing sources:"
llvm-cov-16 report -instr-profile "$out/replay.profdata" "${objects[@]:1}" \
  -ignore-filename-regex='(core/ModuleEntry|core/PrintFormat|bootphase/BootPhase|diag/)' "${sources[@]}" | tail -1
if [[ "${FUZZ_COV_SHOW:-0}" == 1 ]]; then
  llvm-cov-16 show -instr-profile "$out/replay.profdata" "${objects[@]:1}" -show-branches=count \
    -show-line-counts-or-regions "${sources[@]}" >"$out/show.txt"
  echo "annotated sources: $out/show.txt"
fi
