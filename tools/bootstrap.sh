# Shared by run-sim.sh and run-tests.sh (sourced, not run): makes sure the
# Debian packages the build needs are there, then configures and builds the
# host tree (which also builds both firmware images) with every core.
#
#   NVMESMM_BUILD_DIR   build tree (default: build)
#   NVMESMM_PRESET      configure preset (default: default)

NVMESMM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NVMESMM_BUILD_DIR="${NVMESMM_BUILD_DIR:-$NVMESMM_ROOT/build}"
NVMESMM_PRESET="${NVMESMM_PRESET:-default}"

# Everything the build and the whole test suite use, as Debian 12 names it.
NVMESMM_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libunicorn-dev
  clang-16 lld-16 llvm-16 libclang-rt-16-dev valgrind qemu-system-x86 ovmf python3 xz-utils clang-tidy-14 cppcheck
  gdisk dosfstools mtools uefitool-cli libcli11-dev gdb lldb-16 nlohmann-json3-dev gnu-efi)

nvmesmm_missing_packages() {
  local package
  for package in "${NVMESMM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}

nvmesmm_ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "Not a Debian system: install the equivalents of: ${NVMESMM_PACKAGES[*]}" >&2
    return 0
  fi
  local missing
  mapfile -t missing < <(nvmesmm_missing_packages)
  if [[ ${#missing[@]} -eq 0 ]]; then
    return 0
  fi
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    echo "(or run this script as root, which installs them)" >&2
    return 1
  fi
}

# Fails when either step fails, also where the caller tests its status (and
# the shell's -e therefore does not stop at the first).
# Extra arguments go to the build step (e.g. --target NAME).
nvmesmm_build() {
  cmake --preset "$NVMESMM_PRESET" -S "$NVMESMM_ROOT" -B "$NVMESMM_BUILD_DIR" &&
    cmake --build "$NVMESMM_BUILD_DIR" -j "$(nproc)" "$@"
}

# nvmesmm_quiet_build LOG [build arguments]: the same with its output in LOG,
# shown only when the build fails, so that the first screen is the program's.
nvmesmm_quiet_build() {
  local log="$1"
  shift
  mkdir -p "$(dirname "$log")"
  echo "Building (configure and build output in $log) ..."
  if ! nvmesmm_build "$@" >"$log" 2>&1; then
    cat "$log"
    echo "the build failed; its output is above and in $log" >&2
    return 1
  fi
}
