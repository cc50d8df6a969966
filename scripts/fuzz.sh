#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a bounded time.
#   fuzz.sh [SECONDS_PER_TARGET]    (default 20)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-20}
out="$root/build-fuzz"
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${UPDATE_JOBS:-$(nproc)}" >/dev/null
# Package seeds come from the package tool, freshly built.
rm -rf "$out/seeds-made"
bash "$root/fuzz/make_seeds.sh" "$out/bin/fwpkg" "$out/seeds-made"
status=0
printf '%-24s %12s %8s\n' target executions crashes
for bin in "$out"/fuzz/fuzz_*; do
  name=$(basename "$bin")
  corpus="$out/corpus/$name"
  rm -rf "$out/artifacts/$name"
  mkdir -p "$corpus" "$out/artifacts/$name"
  seeds=()
  for d in "$root/fuzz/seeds/$name" "$out/seeds-made/$name"; do
    if [ -d "$d" ]; then seeds+=("$d"); fi
  done
  log="$out/$name.log"
  # The target's scratch files, removed whatever way it ends.
  tmp="$out/tmp/$name"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  set +e
  TMPDIR=$tmp LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$out/artifacts/$name/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  rm -rf "$tmp"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(find "$out/artifacts/$name" -type f | wc -l)
  printf '%-24s %12s %8s\n' "$name" "${execs:-?}" "$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then status=1; tail -30 "$log" >&2; fi
done
exit $status
