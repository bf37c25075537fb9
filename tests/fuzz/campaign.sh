#!/usr/bin/env bash
# A fuzz campaign over every SMI-facing input of the driver.
#
#   tests/fuzz/campaign.sh <seconds-per-target> [target...]
#
# Builds the fuzz tree (clang-16, ASan + UBSan + libFuzzer) in build-fuzz,
# runs the targets side by side (at most FUZZ_JOBS at a time, default 6),
# each for the given time, starting from its committed seeds plus whatever
# earlier campaigns found, and prints per target: executions, coverage (cov
# and ft from libFuzzer's final line) and findings (crash, timeout and
# out-of-memory artifacts). Exit status 1 when anything was found.
#
#   FUZZ_BUILD_DIR  build tree (default: build-fuzz)
#   FUZZ_OUT        corpora, logs and artifacts (default: <build>/campaign)
#   FUZZ_JOBS       targets run at the same time (default: 6)
#   FUZZ_BIN        where the target programs are (default: <build>/tests/fuzz)
#   FUZZ_NO_BUILD   set to 1 to run the programs in FUZZ_BIN as they are
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:?usage: campaign.sh <seconds-per-target> [target...]}"
shift
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(fuzz_handoff fuzz_int13 fuzz_completion fuzz_admin fuzz_transfer fuzz_format)
fi
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
out="${FUZZ_OUT:-$build/campaign}"
jobs="${FUZZ_JOBS:-6}"
bin="${FUZZ_BIN:-$build/tests/fuzz}"

if [[ "${FUZZ_NO_BUILD:-0}" != 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
    -DNVMESMM_SANITIZE=ON -DNVMESMM_FUZZ=ON >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j "$jobs" >/dev/null
fi

run_one() {
  local target="$1" dir="$out/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
    -rss_limit_mb=4096 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$root/tests/fuzz/corpus/$target" >"$dir/log" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-16s %14s %8s %8s %9s\n' target executions cov ft findings
for target in "${targets[@]}"; do
  log="$out/$target/log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(find "$out/$target/artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  found=$((found + findings))
  printf '%-16s %14s %8s %8s %9s\n' "$target" "$execs" "${cov:-?}" "${ft:-?}" "$findings"
done
echo "corpora, logs and findings: $out"
[[ $found -eq 0 ]]
