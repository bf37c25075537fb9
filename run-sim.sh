#!/usr/bin/env bash
# Builds everything, then loads the driver into the simulated SMM platform
# and prints what it registered and installed. Arguments go to nvmesmm-sim.
set -euo pipefail
source "$(dirname "$0")/tools/bootstrap.sh"
nvmesmm_ensure_packages
nvmesmm_build
echo
exec "$NVMESMM_BUILD_DIR/bin/nvmesmm-sim" "$@"
