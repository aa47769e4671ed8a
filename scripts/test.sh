#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the Linux program and its tests, builds the
# Windows program, and runs all suites through CTest (the Wine suite included). Ends with
# CTest's summary. Usage: scripts/test.sh [--no-windows] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ZORV_TEST_BUILD_DIR:-$root/build-test}
windows=1
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --no-windows) windows=0; ctest_args+=(-LE wine) ;;
    *) ctest_args+=("$arg") ;;
  esac
done

linux_packages=(cmake g++ make pkg-config libcurl4-openssl-dev libsodium-dev libssl-dev
  nlohmann-json3-dev libgtest-dev nginx-light python3-h2 openssl curl util-linux
  aria2 casync time gnuplot-nox)

missing=()
for p in "${linux_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The Windows program first: the Wine suite is registered with CTest only when it exists.
if [ "$windows" = 1 ]; then
  echo "== building (Windows)"
  bash "$root/scripts/build-windows.sh" --test-tools
fi

echo "== building (Linux)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

echo "== testing"
cd "$build"
ctest --output-on-failure --timeout 900 "${ctest_args[@]}"
