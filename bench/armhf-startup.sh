#!/usr/bin/env bash
# Start-up of the device executable on the ARM recorder: `update -v`, the static product
# against the same program linked with the shared C library, side by side in one boot.
#
#   bench/armhf-startup.sh [RUNS]        (as root, after scripts/build.sh --armhf; default 20)
#
# Builds the dynamic variant in build-armhf-dynamic/ (UPDATE_DEVICE_STATIC_LIBC=OFF, the
# device libraries of build-armhf/ reused), then times RUNS starts of each, alternating, in the
# recorder's full root (which has glibc, so both can start), and the static one once more in
# the device root without a C library under the Linux 3.0 system-call floor. Prints the
# median and mean wall time in milliseconds of `update -v` and of `update -help` (which only
# prints: the start of the executable itself).
set -euo pipefail

if [ "${1:-}" = --guest ]; then
    # In the recorder: --guest RUNS NAME=PROGRAM...
    runs=$2
    shift 2
    root=$(emu-device-root)
    declare -A cmd=()
    names=()
    for spec in "$@"; do
        name=${spec%%=*} exe=${spec#*=}
        names+=("$name")
        cmd[$name]=$exe
    done
    names+=(static-device-root)
    cp "${cmd[static]}" /tmp/update-static
    cmd[static-device-root]="kernel-floor --root $root -- /tmp/update-static"
    out=/tmp/startup.times
    : > "$out"
    for name in "${names[@]}"; do ${cmd[$name]} -v >/dev/null 2>&1 || { echo "$name: update -v failed" >&2; exit 1; }; done
    # "-v" reads the device's identity (it runs a few shell commands); "-help" only prints,
    # so it shows the start of the executable itself.
    for ((i = 0; i < runs; i++)); do
        for name in "${names[@]}"; do
            for word in -v -help; do
                t0=$EPOCHREALTIME
                ${cmd[$name]} $word >/dev/null 2>&1
                t1=$EPOCHREALTIME
                echo "$name $word $t0 $t1" >> "$out"
            done
        done
    done
    stats() { # NAME WORD: "median mean" in ms
        awk -v n="$1" -v w="$2" '$1 == n && $2 == w { print ($4 - $3) * 1000 }' "$out" | sort -n |
            awk '{ v[NR] = $1; s += $1 }
                 END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                       printf "%10.1f %10.1f", m, s / NR }'
    }
    printf '%-20s %5s %21s %21s\n' "" "" "update -v (ms)" "update -help (ms)"
    printf '%-20s %5s %10s %10s %10s %10s\n' program runs median mean median mean
    for name in "${names[@]}"; do
        printf '%-20s %5d %s %s\n' "$name" "$runs" "$(stats "$name" -v)" "$(stats "$name" -help)"
    done
    exit 0
fi

runs=${1:-20}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/armhf-startup.sh [RUNS]" >&2; exit 2; }
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
static=build-armhf/bin/update
[ -x "$static" ] || { echo "no $static: run scripts/build.sh --armhf first" >&2; exit 1; }
cmake -S . -B build-armhf-dynamic --toolchain "$repo/cmake/armhf.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_TESTS=OFF -DUPDATE_DEVICE_STATIC_LIBC=OFF \
    -DUPDATE_DEVICE_LIBS="$repo/build-armhf/device-libs" >/dev/null
cmake --build build-armhf-dynamic --target update -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))" \
    > build-armhf-dynamic/build.log 2>&1 || { echo "build failed: build-armhf-dynamic/build.log" >&2; exit 1; }
dynamic=build-armhf-dynamic/bin/update
printf 'static  %s: %d bytes\ndynamic %s: %d bytes (needs %s)\n' "$static" "$(stat -c %s "$static")" \
    "$dynamic" "$(stat -c %s "$dynamic")" \
    "$(readelf -d "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')"
emu/nvr-emu --arch armhf run --update-bin "$static" -- \
    bash "$repo/bench/armhf-startup.sh" --guest "$runs" "static=$repo/$static" "dynamic=$repo/$dynamic"
