#!/usr/bin/env bash
# Configures and builds the host tree in build/; --armhf adds the device build in build-armhf/
# (the product: the self-contained 32-bit ARM executable, the package tool and the tests that
# need no test build), --armhf-test its test build in build-armhf-test/ (the ARM recorder's
# device tier), --asan the sanitizer build in build-asan/ (the trees are the presets of
# CMakePresets.json).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${UPDATE_JOBS:-$(nproc)}
build() { # PRESET
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
build host
for opt in "$@"; do case "$opt" in
  --armhf) build armhf ;;
  --armhf-test) build armhf-test ;;
  --asan) build asan ;; # the host tests again under the address and undefined-behaviour sanitizers
  *) echo "build.sh: unknown option $opt" >&2; exit 2 ;;
esac; done
