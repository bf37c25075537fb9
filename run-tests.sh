#!/usr/bin/env bash
# The whole test suite: installs missing Debian packages when run as root (and
# names them otherwise), configures, builds with every core, runs all of CTest.
# Extra arguments go to ctest, e.g. ./run-tests.sh -L image
set -euo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages
nvmesmm_build
ctest --test-dir "$NVMESMM_BUILD_DIR" -j "$(nproc)" --output-on-failure "$@"
