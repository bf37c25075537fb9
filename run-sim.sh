#!/usr/bin/env bash
# Builds everything, then loads the driver into the simulated SMM platform
# and prints what it registered and installed. Arguments go to nvmesmm-sim.
# The build's own output goes to a log in the build tree; it is shown only
# when the build fails, so the first screen is the simulator's report.
set -euo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages
mkdir -p "$NVMESMM_BUILD_DIR"
log="$NVMESMM_BUILD_DIR/run-sim-build.log"
echo "Building (configure and build output in $log) ..."
if ! nvmesmm_build >"$log" 2>&1; then
  cat "$log"
  echo "run-sim.sh: the build failed; its output is above and in $log" >&2
  exit 1
fi
echo
exec "$NVMESMM_BUILD_DIR/bin/nvmesmm-sim" "$@"
