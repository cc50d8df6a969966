#!/usr/bin/env bash
# Configures and builds the host tree in build/; --armhf adds the device build in build-armhf/
# (the self-contained executable, the package tool and the tests, for 32-bit ARM), --asan the
# sanitizer build in build-asan/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
for opt in "$@"; do case "$opt" in
  --armhf)
  cmake -S "$root" -B "$root/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=ON >/dev/null
  cmake --build "$root/build-armhf" -j "$jobs" ;;
  --asan)
    # The host tests again under the address and undefined-behaviour sanitizers.
    cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON >/dev/null
    cmake --build "$root/build-asan" -j "$jobs" ;;
  *) echo "build.sh: unknown option $opt" >&2; exit 2 ;;
esac; done
