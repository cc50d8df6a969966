#!/bin/bash
# The package check on the recorder itself (run in the emulated ARM recorder by the bench-label
# test device.crc_device, or emu/nvr-emu --arch armhf run -- bash bench/crc_device.sh): one
# package-sized file in /tmp, its page cache warm; `cat FILE >/dev/null`, the check as the run
# makes it (PACKET_CountCrc, through a mapping) and the former 256 KiB read() loop, round robin
# in the same guest run, each timed as a whole process. Goal: the check at >= 0.9 of cat.
# Environment: CRC_BENCH (the device build's bench/crc_bench), CRC_BENCH_MIB (default 64),
# CRC_BENCH_REPS (best of, default 7).
set -uo pipefail
bench=${CRC_BENCH:?CRC_BENCH names the device build of crc_bench}
mib=${CRC_BENCH_MIB:-64}
reps=${CRC_BENCH_REPS:-7}
file=$(mktemp /tmp/crc-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((mib << 20)) /dev/urandom > "$file"
cat "$file" >/dev/null

time_ns() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $((t1 - t0)); }
declare -A best
keep_best() { if [ -z "${best[$1]:-}" ] || [ "$2" -lt "${best[$1]}" ]; then best[$1]=$2; fi; }
mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b * 1000 / ns }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

read -r crc_map _ < <("$bench" count "$file" 1)
read -r crc_read _ < <("$bench" read auto "$file" 1)
if [ -z "$crc_map" ] || [ "$crc_map" != "$crc_read" ]; then
    echo "checksum mismatch: '$crc_map' through the mapping, '$crc_read' through read()"
    exit 1
fi
for _ in $(seq "$reps"); do
    keep_best cat "$(time_ns cat "$file")"
    keep_best map "$(time_ns "$bench" count "$file" 1)"
    keep_best read "$(time_ns "$bench" read auto "$file" 1)"
done
size=$((mib << 20))
payload=$((size - 0x1000))
r_map=$(ratio "${best[cat]}" "${best[map]}")
r_read=$(ratio "${best[cat]}" "${best[read]}")
echo "$(uname -m), $(nproc) CPU, $mib MiB in /tmp, best of $reps, checksum path $("$bench" info)"
printf '  %-44s %6s MB/s\n' "cat FILE >/dev/null" "$(mbps "$size" "${best[cat]}")"
printf '  %-44s %6s MB/s  %s of cat\n' "package check, mapping (PACKET_CountCrc)" "$(mbps "$payload" "${best[map]}")" "$r_map"
printf '  %-44s %6s MB/s  %s of cat\n' "the former check, 256 KiB read() loop" "$(mbps "$payload" "${best[read]}")" "$r_read"
verdict=$(awk -v r="$r_map" 'BEGIN { print (r >= 0.9) ? "met" : "NOT met" }')
echo "goal: package check >= 0.90 of cat: $verdict"
[ "$verdict" = met ]
