#!/usr/bin/env bash
# Installs what is needed, builds the host and device trees, runs every test tier.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup-host.sh
bash emu/setup.sh
bash emu/setup.sh --arch armhf
bash scripts/build.sh --armhf --asan
file build-armhf/bin/update | grep -q "ARM" || { echo "armhf build is not an ARM executable" >&2; exit 1; }
qemu-arm -L / build-armhf/bin/update -h >/dev/null || { echo "armhf build does not run under qemu-arm" >&2; exit 1; }
if grep -q UPDATE_CLOCK_MS_PER_S build-armhf/bin/update; then
  echo "the armhf build reads the test clock scale from the environment" >&2; exit 1
fi
echo "== the device build: unit tests on 32-bit ARM (qemu-arm), the ARM recorder's smoke set"
ctest --preset armhf -j "$(nproc)"
echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --preset asan -j "$(nproc)"
echo "== worker and watch under ThreadSanitizer"
bash scripts/tsan.sh
echo "== fuzz targets, a short bounded run each"
bash scripts/fuzz.sh "${UPDATE_FUZZ_SECONDS:-10}"
echo "== all tests"
ctest --preset host -j "$(nproc)" "$@"
