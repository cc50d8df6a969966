#!/bin/bash
# Whole updates by HTTP over a poor network, in the emulated recorder: stalls (once, three times,
# in the last 10 KB, over a slow link), connections dropped in the middle, the file replaced on the server during a stall, a server
# that ignores ranges or announces another total, and -nimbus with -path. Each case checks the
# exit status, the message, what the flash holds and that the progress file, sampled every
# 200 ms during the run, never falls before its final value.
#   RESUME_CASES=slow   only the long case: a 2 MiB package at 16 KB/s with two 40 s stalls
#   RESUME_CASES=smoke  one case of each kind (each stall costs about 40 s)
#   RESUME_CASES=rest   the cases the smoke set leaves out
#   RESUME_CASES=edge   a resumed answer one byte late
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

url=http://127.0.0.1:8080/Program.bin
RATE=/tmp/update_rate.log
STAT=/tmp/download_stat.log
STALL=40 # seconds a server stalls: past the 30 s of curl's low-speed limit, counted from about 5 s after the last byte
mkfifo "$work/tick"

# ---- the progress file, read every 200 ms while a run goes on ----
sampler_start() {
    samples=$work/samples
    : > "$samples"
    (
        exec 3<> "$work/tick" # nobody writes: each read waits its full timeout, without a process
        t0=${EPOCHREALTIME/./}
        while :; do
            v=""
            { IFS= read -r v < "$RATE"; } 2>/dev/null
            [ -z "$v" ] || printf '%s %s\n' "$(( (${EPOCHREALTIME/./} - t0) / 1000 ))" "$v" >> "$samples"
            read -r -t 0.2 -u 3 _
        done
    ) &
    sampler=$!
}
sampler_stop() {
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    local v=""
    { IFS= read -r v < "$RATE"; } 2>/dev/null
    [ -z "$v" ] || echo "end $v" >> "$samples"
}
# The samples as "value@seconds", one entry per change of value.
samples_summary() {
    local t v last="" out=""
    while read -r t v; do
        [ "$v" = "$last" ] && continue
        last=$v
        if [ "$t" = end ]; then out+=" $v@end"; else out+=" $v@$((t / 1000)).$(((t % 1000) / 100))s"; fi
    done < "$samples"
    echo "${out# }"
}
# progress_steady FINAL: no sample below the one before it, and the last one is FINAL.
progress_steady() {
    local t v prev="" falls="" n=0
    while read -r t v; do
        n=$((n + 1))
        if ! [[ $v =~ ^[0-9]+$ ]]; then falls+=" [$v]"; continue; fi
        if [ -n "$prev" ] && [ "$v" -lt "$prev" ]; then falls+=" $prev->$v"; fi
        prev=$v
    done < "$samples"
    t_eq "" "${falls# }" "progress falling"
    t_eq "$1" "$prev" "last progress value"
    t_eq 1 "$((n >= 5))" "progress samples taken ($n)"
    t_note "progress: $(samples_summary)"
}

# ---- the server's requests of one case ----
http_mark() { http_lines=$(emu-serve log http | grep -c .); }
http_since() { emu-serve log http | tail -n +$((http_lines + 1)); }

serve() { emu-serve http "$srv" --port 8080 "$@" >/dev/null || { echo "emu-serve failed"; exit 1; }; }

# resumed_update NAME UPDATE-ARGS...: one run with the progress sampled; sets out, st, requests.
resumed_update() {
    t_case "$1"
    shift
    rm -f "$RATE" "$STAT" /tmp/Program.bin
    : > "$LOG"
    http_mark
    sampler_start
    run_update out st "$@"
    sampler_stop
    # A response still in its stall writes its log line when it ends: stopping ends it.
    emu-serve stop http
    requests=$(http_since)
    t_note "requests:" "$requests"
}
# installed STATUS: the run ended with STATUS and the flash holds this case's images.
installed() {
    t_eq 0 "$st" "exit status"
    t_contains "$out" "update all success!" "output"
    local c
    for c in uImage program activex; do
        if flash_holds "$c"; then t_true true; else t_fail "$c not in ${MTD[$c]}"; fi
    done
    progress_steady 100
    t_eq "Stat:0,DownladRate:100" "$(cat "$STAT" 2>&1)" "status file"
}
# package NAME [fwpkg options]: fresh images and their package in the served directory.
package() {
    make_images
    make_pkg "$srv/Program.bin" "$1" "${@:2}"
    # An old file: a Last-Modified of its own second, whatever replaces it.
    touch -d @1600000000 "$srv/Program.bin"
    size=$(stat -c %s "$srv/Program.bin")
}
# replacement NAME: other images (the ones the flash must end up holding) in $work/new.bin.
replacement() {
    make_images
    make_pkg "$work/new.bin" "$1"
    new_size=$(stat -c %s "$work/new.bin")
}

slow_link() {
    SIZE[program]=1950000
    package INNER-slow
    serve --rate 16384 --stall-after 700000 --stall-for 40 --stall-times 2
    resumed_update "a $size-byte package at 16 KB/s with two 40 s stalls: finished, no time-out" \
        -nimbus "$url" all -w
    installed
    t_lacks "$out" "err:-5" "output"
    t_eq 2 "$(grep -c 'status=206' <<< "$requests")" "resumed requests"
    SIZE[program]=150000
}

if [ "${RESUME_CASES:-}" = slow ]; then
    slow_link
    t_done
fi

# want smoke|rest: whether this run takes a case of that set.
want() {
    case ${RESUME_CASES:-} in
        "") return 0 ;;
        "$1") return 0 ;;
        *) return 1 ;;
    esac
}

# ---- stalls ----
if want smoke; then
package INNER-stall1
serve --rate 16384 --stall-after 100000 --stall-for 40
resumed_update "one stall mid-file over a 16 KB/s link: resumed by range, the same file asked for" \
    -nimbus "$url" all -w
installed
t_contains "$requests" "range=- status=200 sent=100000 stalled=close" "requests"
t_contains "$requests" "range=bytes=100000- status=206 sent=$((size - 100000)) if-range=\"" "requests"
t_file_contains "$LOG" "Http breakpoint transmission fails. err is 28/200"
fi

if want rest; then
package INNER-stall3
serve --stall-after 60000 --stall-for "$STALL" --stall-times 3
resumed_update "three stalls: three resumes, each from the bytes received so far" -nimbus "$url" all -w
installed
for at in 60000 120000 180000; do
    t_contains "$requests" "range=bytes=$at- status=206" "requests"
done

package INNER-stall-end
serve --stall-after $((size - 4000)) --stall-for "$STALL"
resumed_update "a stall in the last 10 KB: the whole file is judged, not the last 4000 bytes" -nimbus "$url" all -w
installed
t_contains "$requests" "range=bytes=$((size - 4000))- status=206 sent=4000" "requests"
t_lacks "$out" "File too small" "output"
fi

# ---- connections dropped in the middle of the body: resumed at once, as a stall is ----
if want smoke; then
package INNER-drop
serve --stall-after 60000 --stall-for 0 --stall-then close --stall-times 2
resumed_update "connection dropped twice in the middle of the body: resumed by range, the same file asked for" \
    -nimbus "$url" all -w
installed
t_contains "$requests" "range=- status=200 sent=60000 stalled=close" "requests"
t_contains "$requests" "range=bytes=60000- status=206 sent=60000 stalled=close if-range=\"" "requests"
t_contains "$requests" "range=bytes=120000- status=206 sent=$((size - 120000)) if-range=\"" "requests"
t_file_contains "$LOG" "Http breakpoint transmission fails. err is 18/200"
fi

# ---- the file replaced on the server while the download stalls ----
for validator in etag last-modified none; do
    if [ "$validator" = etag ]; then want smoke || continue; else want rest || continue; fi
    package "INNER-old-$validator"
    if [ "$validator" = none ]; then
        # Without a validator only the length tells another file.
        SIZE[program]=170000
    fi
    replacement "INNER-new-$validator"
    serve --validator "$validator" --stall-after 100000 --stall-for "$STALL" --replace-with "$work/new.bin"
    resumed_update "file replaced during a stall, validator $validator: the new file whole, never joined" \
        -nimbus "$url" all -w
    installed
    t_cmp "$work/new.bin" "$srv/Program.bin"
    t_contains "$out" "restart from byte 0" "output"
    case $validator in
        etag) t_contains "$requests" "range=bytes=100000- status=200 sent=$new_size if-range=\"" "requests" ;;
        last-modified) t_contains "$requests" "range=bytes=100000- status=200 sent=$new_size if-range=Sun, 13 Sep 2020" "requests" ;;
        none)
            t_contains "$requests" "range=bytes=100000- status=206" "requests"
            t_contains "$requests" "range=- status=200 sent=$new_size" "requests"
            t_lacks "$requests" "if-range" "requests"
            ;;
    esac
    expect_record="Upgraded Verion: INNER-new-$validator"
    t_contains "$(cat "$RECORD")" "$expect_record" "update record"
    SIZE[program]=150000
done

# ---- servers that do not continue the file ----
if want smoke; then
package INNER-noranges
serve --no-ranges --stall-after 100000 --stall-for "$STALL"
resumed_update "a server that ignores Range: its whole answer starts the file again" -nimbus "$url" all -w
installed
t_contains "$requests" "range=bytes=100000- status=200 sent=$size" "requests"
t_contains "$out" "restart from byte 0" "output"
fi

if want rest; then
package INNER-total
serve --total-skew 1000 --stall-after 100000 --stall-for "$STALL"
resumed_update "a resumed answer with another total: dropped, the file asked for again whole" -nimbus "$url" all -w
installed
t_contains "$requests" "range=bytes=100000- status=206" "requests"
t_contains "$requests" "range=- status=200 sent=$size" "requests"
t_contains "$out" "restart from byte 0" "output"
fi

# ---- the edge of the resume's checks ----
if want edge; then
package INNER-late
serve --start-skew 1 --stall-after 100000 --stall-for "$STALL"
resumed_update "a resumed answer that starts one byte late: dropped, the file asked for again whole" \
    -nimbus "$url" all -w
installed
t_contains "$requests" "range=bytes=100000- status=206" "requests"
t_contains "$requests" "range=- status=200 sent=$size" "requests"
t_contains "$out" "Content-Range 'bytes 100001-" "output"
t_contains "$out" "restart from byte 0" "output"
fi

# Without a validator only the total tells the file: a replacement of the same length is joined
# to what arrived, and the package checksum refuses the result, forced or not. The connection is
# dropped where the file is replaced, so the rest is asked for at once.
if want smoke; then
package INNER-same-old
replacement INNER-same-new
t_eq "$size" "$new_size" "replacement of the same length"
before=$(flash_sum)
serve --validator none --stall-after 100000 --stall-for 0 --stall-then close --replace-with "$work/new.bin"
resumed_update "-force, a file without validators replaced by one of the same length between two requests: refused" \
    -nimbus "$url" all -w -force
t_eq 252 "$st" "exit status"
t_contains "$requests" "range=bytes=100000- status=206" "requests"
t_contains "$out" "update check crc failed." "output"
t_eq "$before" "$(flash_sum)" "flash unchanged"
t_eq absent "$([ -e /tmp/Program.bin ] && echo present || echo absent)" "joined package left in /tmp"
fi

# ---- a package left in /tmp by an earlier run: taken without a request, and the run says so ----
if want smoke; then
package INNER-earlier
t_case "-nimbus with /tmp/Program.bin from an earlier run: taken, not downloaded, and said so"
cp "$srv/Program.bin" /tmp/Program.bin
rm -f "$RATE" "$STAT"
http_mark
run_update out st -nimbus "$url" all -w
t_eq 0 "$st" "exit status"
t_contains "$out" "/tmp/Program.bin found from an earlier run, not downloaded." "output"
t_eq "" "$(http_since)" "requests"
for c in uImage program activex; do
    if flash_holds "$c"; then t_true true; else t_fail "$c not in ${MTD[$c]}"; fi
done
fi

# ---- -nimbus with -path: the downloaded package is the one checked and installed ----
if want smoke; then
package INNER-path-old
mkdir -p "$work/path"
mv "$srv/Program.bin" "$work/path/Program.bin"
package INNER-path-new
serve
resumed_update "-nimbus with -path: the downloaded package is installed, not the one in the path" \
    -nimbus "$url" all -path "$work/path" -w
installed
t_contains "$(cat "$RECORD")" "Upgraded Verion: INNER-path-new" "update record"
t_contains "$requests" "range=- status=200 sent=$size" "requests"
fi

t_done
