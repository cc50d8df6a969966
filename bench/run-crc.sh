#!/usr/bin/env bash
# Package checksum throughput, in one run on one 256 MiB file held in the page cache:
# the package check (PACKET_CountCrc through bench/crc_bench, also with the run's status file
# published as it goes, /tmp/update_status.json, removed afterwards), GNU cksum, and
# `cat FILE >/dev/null` as the read limit; `fwpkg verify` of a package of that file against
# `cat` of the same package; then the table path against the byte loop on the device's 32-bit
# ARM build under qemu-arm user emulation. Builds what it needs.
#   bench/run-crc.sh [BUILD_DIR]      (default: build/ of this tree)
# Environment: CRC_BENCH_REPS (best of this many runs, default 7).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
reps=${CRC_BENCH_REPS:-7}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target crc_bench fwpkg >/dev/null
have_arm=0
if cmake --build "$build" -j "$(nproc)" --target crc_cross >/dev/null 2>&1 && [ -x "$build/bench/crc_bench_armhf" ]; then
  have_arm=1
fi
bench=$build/bench/crc_bench

file=$build/bench/crc-256m.bin
size=$((256 << 20))
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ]; then
  head -c "$size" /dev/urandom >"$file"
fi
cat "$file" >/dev/null
cat "$file" >/dev/null
# The host tool's check of a package it did not copy: read(), not a mapping.
fwpkg=$build/bin/fwpkg
pkg=$build/bench/verify-256m.bin
if [ "$(stat -c %s "$pkg" 2>/dev/null || echo 0)" != "$((size + 0x1000))" ] || [ "$pkg" -ot "$file" ]; then
  "$fwpkg" create -o "$pkg" --any-board --image 3="$file" >/dev/null
fi
"$fwpkg" verify "$pkg" >/dev/null || { echo "fwpkg verify of $pkg failed" >&2; exit 1; }
cat "$pkg" >/dev/null

# Wall time in nanoseconds of one run of a command, output discarded.
time_ns() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}
# keep_best NAME NS: the least time seen for NAME in best[NAME].
declare -A best
keep_best() {
  if [ -z "${best[$1]:-}" ] || [ "$2" -lt "${best[$1]}" ]; then best[$1]=$2; fi
}
gbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.2f", b / ns }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t) ? "met" : "NOT met" }'; }

payload=$((size - 0x1000))
if "$bench" count "$file" >/dev/null 2>&1; then
  check=("$bench" count "$file")
  check_name="package check (PACKET_CountCrc)"
else
  check=("$bench" read auto "$file")
  check_name="package check (256 KiB read loop)"
fi
read -r crc_check _ _ < <("${check[@]}")
read -r crc_byte _ _ < <("$bench" read byte "$file")
if [ "$crc_check" != "$crc_byte" ]; then
  echo "checksum mismatch: $crc_check by the check, $crc_byte by the byte loop" >&2
  exit 1
fi

# Round robin, so that a busy moment of the machine weighs on every contender alike.
paths=()
for path in byte slice8 pclmul vpclmul256 vpclmul512 pmull; do
  if "$bench" read "$path" "$file" >/dev/null 2>&1; then paths+=("$path"); fi
done
for _ in $(seq "$reps"); do
  keep_best cat "$(time_ns cat "$file")"
  keep_best cksum "$(time_ns cksum "$file")"
  keep_best check "$(time_ns "${check[@]}")"
  keep_best cat_pkg "$(time_ns cat "$pkg")"
  keep_best verify "$(time_ns "$fwpkg" verify "$pkg")"
  if [ "${check[1]}" = count ]; then keep_best status "$(time_ns "$bench" count-status "$file")"; fi
done
for _ in $(seq "$reps"); do
  for path in "${paths[@]}"; do keep_best "$path" "$(time_ns "$bench" read "$path" "$file")"; done
done
ns_cat=${best[cat]} ns_cksum=${best[cksum]} ns_check=${best[check]}
g_cat=$(gbps "$size" "$ns_cat")
g_cksum=$(gbps "$size" "$ns_cksum")
g_check=$(gbps "$payload" "$ns_check")
r_read=$(ratio "$g_check" "$g_cat")
r_cksum=$(ratio "$g_check" "$g_cksum")
# Both over the whole package file: verify reads its head too.
r_verify=$(ratio "${best[cat_pkg]}" "${best[verify]}")

echo "File: $file (256 MiB, page cache warm), best of $reps runs, $(nproc) CPUs"
echo "Processor: $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); checksum path: $("$bench" info)"
printf '  %-40s %8s GB/s\n' "cat FILE >/dev/null (read limit)" "$g_cat"
printf '  %-40s %8s GB/s\n' "GNU cksum FILE" "$g_cksum"
printf '  %-40s %8s GB/s   checksum %s\n' "$check_name" "$g_check" "$crc_check"
if [ -n "${best[status]:-}" ]; then
  g_status=$(gbps "$payload" "${best[status]}")
  r_status=$(ratio "$g_status" "$g_check")
  printf '  %-40s %8s GB/s   (%s of the check without it)\n' "the check publishing the status file" "$g_status" "$r_status"
fi
printf '  %-40s %8s   (target >= 0.80: %s)\n' "check / read limit" "$r_read" "$(verdict "$r_read" 0.8)"
printf '  %-40s %8s   (target >= 1.50: %s)\n' "check / GNU cksum" "$r_cksum" "$(verdict "$r_cksum" 1.5)"
printf '  %-40s %8s GB/s\n' "cat PACKAGE >/dev/null" "$(gbps "$((size + 0x1000))" "${best[cat_pkg]}")"
printf '  %-40s %8s GB/s\n' "fwpkg verify PACKAGE" "$(gbps "$((size + 0x1000))" "${best[verify]}")"
printf '  %-40s %8s   (target >= 0.90: %s)\n' "fwpkg verify / cat" "$r_verify" "$(verdict "$r_verify" 0.9)"
echo "Each path through the same 256 KiB read loop:"
for path in "${paths[@]}"; do
  printf '  %-40s %8s GB/s\n' "$path" "$(gbps "$payload" "${best[$path]}")"
done

if [ "$have_arm" = 1 ]; then
  arm=("qemu-arm" -L / "$build/bench/crc_bench_armhf")
  # alternate the two so that a busy moment of the machine does not favour either
  s_byte="" s_slice=""
  for _ in $(seq "$reps"); do
    read -r c_byte b_byte t < <("${arm[@]}" mem byte 64 1)
    if [ -z "$s_byte" ] || awk -v a="$t" -v b="$s_byte" 'BEGIN { exit !(a < b) }'; then s_byte=$t; fi
    read -r c_slice b_slice t < <("${arm[@]}" mem slice8 64 1)
    if [ -z "$s_slice" ] || awk -v a="$t" -v b="$s_slice" 'BEGIN { exit !(a < b) }'; then s_slice=$t; fi
  done
  if [ "$c_byte" != "$c_slice" ]; then
    echo "armhf checksum mismatch: $c_byte by the byte loop, $c_slice by the table path" >&2
    exit 1
  fi
  r_arm=$(ratio "$s_byte" "$s_slice")
  echo "32-bit ARM build under qemu-arm, 64 MiB in memory, best of $reps:"
  printf '  %-40s %8s GB/s\n' "byte loop" "$(awk -v b="$b_byte" -v s="$s_byte" 'BEGIN { printf "%.2f", b / s / 1e9 }')"
  printf '  %-40s %8s GB/s\n' "slicing-by-8" "$(awk -v b="$b_slice" -v s="$s_slice" 'BEGIN { printf "%.2f", b / s / 1e9 }')"
  printf '  %-40s %8s   (target >= 4.00: %s)\n' "slicing / byte loop" "$r_arm" "$(verdict "$r_arm" 4)"
else
  echo "32-bit ARM build: arm-linux-gnueabihf-g++ or qemu-arm missing, not measured"
fi
