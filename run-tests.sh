#!/usr/bin/env bash
# The whole test suite: installs missing Debian packages when run as root (and
# names them otherwise), configures, builds with every core, runs all of CTest.
# Extra arguments go to ctest, e.g. ./run-tests.sh -L image
set -euo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages
nvmesmm_build
ctest --test-dir "$NVMESMM_BUILD_DIR" -j "$(nproc)" --output-on-failure "$@"
# The fuzz targets need clang's libFuzzer: their own tree (preset fuzz), and a
# short run of each over its committed seeds (label fuzz). Skipped when the
# caller chose tests with arguments.
if [[ $# -eq 0 ]]; then
  cd "$NVMESMM_ROOT"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
  ctest --preset fuzz -j "$(nproc)"
fi
