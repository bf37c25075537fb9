#!/usr/bin/env bash
# Builds everything, then loads the driver into the simulated SMM platform
# and prints what it registered and installed. Arguments go to nvmesmm-sim.
# The build's own output goes to a log in the build tree; it is shown only
# when the build fails, so the first screen is the simulator's report.
set -euo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages
nvmesmm_quiet_build "$NVMESMM_BUILD_DIR/run-sim-build.log"
echo
exec "$NVMESMM_BUILD_DIR/bin/nvmesmm-sim" "$@"
