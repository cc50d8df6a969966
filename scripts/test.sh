#!/usr/bin/env bash
# Installs what is needed, builds the host and device trees, runs every test tier.
# Every tier runs even when an earlier one failed (a tier whose tree did not build is skipped);
# a table of the tiers closes the output and the exit status is the worst tier's.
#   UPDATE_JOBS   parallel builds and tests (default: the processors)
# Arguments go to the last tier's ctest (the host tests).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export UPDATE_JOBS=${UPDATE_JOBS:-$(nproc)}
jobs=$UPDATE_JOBS
started=$SECONDS

names=() results=() times=()
worst=0
record() { # NAME RESULT SECONDS [STATUS]
    names+=("$1") results+=("$2") times+=("$3")
    if [ "${4:-0}" -gt "$worst" ]; then worst=$4; fi
}
# tier NAME COMMAND...: runs the command, a line each minute while it runs; passed or failed.
tier() {
    local name=$1 t0=$SECONDS rc ticker
    shift
    echo "== $name"
    (
        trap 'kill "$pause" 2>/dev/null; exit 0' TERM
        while :; do
            sleep 60 &
            pause=$!
            wait "$pause"
            echo "test.sh: $name still running, $((SECONDS - t0)) s"
        done
    ) &
    ticker=$!
    "$@"
    rc=$?
    kill "$ticker" 2>/dev/null
    wait "$ticker" 2>/dev/null
    if [ "$rc" -eq 0 ]; then
        record "$name" passed $((SECONDS - t0))
    else
        echo "test.sh: $name failed (exit status $rc)" >&2
        record "$name" failed $((SECONDS - t0)) "$rc"
    fi
    return "$rc"
}
skip() { # NAME WHY
    echo "== $1: skipped, $2" >&2
    record "$1 ($2)" skipped 0
}
build() { # PRESET
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}
armhf_product() {
    build armhf || return
    file build-armhf/bin/update | grep -q "ARM" || { echo "armhf build is not an ARM executable" >&2; return 1; }
    qemu-arm -L / build-armhf/bin/update -h >/dev/null || { echo "armhf build does not run under qemu-arm" >&2; return 1; }
    if grep -q UPDATE_CLOCK_MS_PER_S build-armhf/bin/update; then
        echo "the armhf build reads the test clock scale from the environment" >&2
        return 1
    fi
}
setup() {
    bash scripts/setup-host.sh && bash emu/setup.sh && bash emu/setup.sh --arch armhf
}

if tier "setup: Debian packages, the emulated recorders" setup; then
    tier "build: host tree (build/)" build host && host_built=1
    tier "build: device tree (build-armhf/)" armhf_product && armhf_built=1
    tier "build: sanitizer tree (build-asan/)" build asan && asan_built=1
    if [ -n "${armhf_built:-}" ]; then
        tier "the device build: unit tests on 32-bit ARM (qemu-arm), the ARM recorder's smoke set" \
            ctest --preset armhf -j "$jobs"
    else
        skip "the device build's tests" "build-armhf/ did not build"
    fi
    if [ -n "${asan_built:-}" ]; then
        tier "host tests under AddressSanitizer and UndefinedBehaviorSanitizer" ctest --preset asan -j "$jobs"
    else
        skip "host tests under the sanitizers" "build-asan/ did not build"
    fi
    tier "worker and watch under ThreadSanitizer" bash scripts/tsan.sh
    tier "fuzz targets, a short bounded run each" bash scripts/fuzz.sh "${UPDATE_FUZZ_SECONDS:-10}"
    if [ -n "${host_built:-}" ]; then
        tier "all tests" ctest --preset host -j "$jobs" "$@"
    else
        skip "all tests" "build/ did not build"
    fi
else
    for name in "build trees" "device build's tests" "sanitizer tests" "ThreadSanitizer" "fuzz targets" "all tests"; do
        skip "$name" "the setup failed"
    done
fi

echo
echo "== tiers"
passed=0 failed=0 skipped=0
for i in "${!names[@]}"; do
    printf '%-8s %6s s  %s\n' "${results[$i]}" "${times[$i]}" "${names[$i]}"
    case ${results[$i]} in
        passed) passed=$((passed + 1)) ;;
        failed) failed=$((failed + 1)) ;;
        skipped) skipped=$((skipped + 1)) ;;
    esac
done
echo "all tiers in $((SECONDS - started)) s"
# The plain closing line of the tiers, alone on its line.
echo "tiers: $passed passed, $failed failed, $skipped skipped"
exit "$worst"
