#!/usr/bin/env bash
# Configures and builds the host tree in build/ (and, with --armhf, the device build in build-armhf/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
if [ "${1:-}" = --armhf ]; then
  cmake -S "$root" -B "$root/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-armhf" -j "$jobs" --target update
fi
