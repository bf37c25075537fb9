#!/usr/bin/env bash
# The whole test suite: installs missing Debian packages when run as root (and
# names them otherwise), configures, builds with every core, runs all of CTest
# and the fuzz targets. The build's and the tests' own output go to logs in
# the build tree; what is printed is one summary at the end: every group
# (CTest label) with its count, the tally, the failed tests, the time.
# Extra arguments go to ctest, e.g. ./run-tests.sh -L image
set -uo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages || exit 1
started=$SECONDS
nvmesmm_quiet_build "$NVMESMM_BUILD_DIR/run-tests-build.log" || exit 1
tests_log="$NVMESMM_BUILD_DIR/run-tests.log"
fuzz_log="$NVMESMM_BUILD_DIR/run-tests-fuzz.log"
echo "Running the tests (output in $tests_log) ..."
status=0
ctest --test-dir "$NVMESMM_BUILD_DIR" -j "$(nproc)" --output-on-failure "$@" >"$tests_log" 2>&1 || status=1
# The fuzz targets need clang's libFuzzer: their own tree (preset fuzz), and a
# short run of each over its committed seeds (label fuzz). Skipped when the
# caller chose tests with arguments.
fuzz_ran=0
if [[ $# -eq 0 ]]; then
  echo "Building and running the fuzz targets (output in $fuzz_log) ..."
  fuzz_ran=1
  (cd "$NVMESMM_ROOT" && cmake --preset fuzz && cmake --build --preset fuzz -j "$(nproc)" &&
    ctest --preset fuzz -j "$(nproc)" --output-on-failure) >"$fuzz_log" 2>&1 || status=1
fi

# One summary: each log's label table and tally, then what failed.
summarize() {
  local name="$1" log="$2"
  echo "-- $name"
  sed -n '/^Label Time Summary:/,/^Total Test time/p' "$log" | sed -e '/^Label Time Summary:/d' -e '/^$/d'
  grep -E '^[0-9]+% tests passed' "$log" || echo "no tally: see $log"
  if grep -q '^The following tests FAILED:' "$log"; then
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | sed '/^Errors while running CTest/d'
    echo "(their output is in $log)"
  fi
}
echo
echo "==== summary"
summarize "tests ($NVMESMM_BUILD_DIR)" "$tests_log"
if [[ $fuzz_ran -eq 1 ]]; then
  if grep -qE '^[0-9]+% tests passed' "$fuzz_log"; then
    summarize "fuzz targets (preset fuzz)" "$fuzz_log"
  else
    echo "-- fuzz targets: the fuzz tree did not build; see $fuzz_log"
    tail -20 "$fuzz_log"
  fi
fi
echo "==== $([[ $status -eq 0 ]] && echo "all passed" || echo "FAILED") in $((SECONDS - started)) s"
exit $status
