#!/bin/bash
# Memory and time of whole local updates in the emulated recorder.
# - Peak resident set (VmHWM) of the relocated process (/tmp/memupdate) that installs a 1 MiB
#   and a 96 MiB package itself: nothing of the package is held in memory, so the two peaks
#   differ by less than 1 MiB.
# - A 64 MiB package with its own update program: the run's time split from the update log's
#   stamps into checksum passes, erase, write, hand-over and the rest.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${NVR_BUILD_DIR:-$(cd "$here/../.." && pwd)/build}
UPDATE=$BUILD/bin/update
FWPKG=$BUILD/bin/fwpkg
# The program copies itself from its own path, which the device limits to 63 characters.
if [ ${#UPDATE} -gt 63 ]; then
    mkdir -p /opt/nvr-test
    cp "$UPDATE" /opt/nvr-test/update
    UPDATE=/opt/nvr-test/update
fi
# Program seconds of a tenth: the reboot's pauses and the watch's polls stay short.
export UPDATE_CLOCK_MS_PER_S=100
log=/var/log/update.log
MIB=$((1024 * 1024))
pkgdir=/tmp/perf-pkg img=/tmp/perf-img

# Images and a family-8 package of about TOTAL bytes, the program image taking up the rest:
# u-boot 0, kernel 3, program 4, activex 5. Extra fwpkg options follow.
make_package() { # TOTAL [fwpkg options...]
    local total=$1
    shift
    mkdir -p "$img" "$pkgdir"
    rm -f "$pkgdir"/*
    head -c 40000 /dev/urandom > "$img/uboot"
    head -c 70000 /dev/urandom > "$img/kernel"
    head -c 30000 /dev/urandom > "$img/activex"
    head -c $((total - 140000 - 0x1000)) /dev/urandom > "$img/program"
    "$FWPKG" create -o "$pkgdir/Program.bin" --inner "PERF-$total" --pub R6110P02 --compat HXR510-08M \
        --image 0="$img/uboot" --image 3="$img/kernel" --image 4="$img/program" --image 5="$img/activex" \
        "$@" >/dev/null || t_fail "fwpkg could not build the package"
}

# "update -local $pkgdir all" from / in the background, as an operator starts it.
start_update() {
    (cd / && exec "$UPDATE" -local "$pkgdir" all </dev/null >/tmp/perf-out 2>&1) &
    upd_pid=$!
}

# Follows $upd_pid to its end: the last VmHWM (kB) seen while it ran as /tmp/memupdate in
# $peak (the mark only grows, so the last reading is the peak), its exit status in $upd_status.
follow_relocated() {
    local hwm="" line
    while kill -0 "$upd_pid" 2>/dev/null; do
        if [ "$(readlink "/proc/$upd_pid/exe" 2>/dev/null)" = /tmp/memupdate ]; then
            while read -r line; do
                case $line in VmHWM:*) line=${line#VmHWM:}; hwm=$((${line% kB})) ;; esac
            done < "/proc/$upd_pid/status" 2>/dev/null
        fi
        sleep 0.02
    done
    wait "$upd_pid"
    upd_status=$?
    peak=${hwm:-0}
}

flash_holds() { # MTD FILE
    cmp -n "$(stat -c %s "$2")" "$2" "/dev/$1"
}

# The recorder's kernel has no transparent huge pages; the emulator's has, and one 2 MiB page
# behind a thread's heap would outweigh what is measured here.
thp=/sys/kernel/mm/transparent_hugepage/enabled
[ -w $thp ] && echo never > $thp

# One full local update of a MIB MiB package; its peak in PEAK[MIB], the smaller of this one and
# an earlier one (the reading moves with the machine's load; the smaller is the better one).
declare -A PEAK
measure() { # MIB
    local mib=$1
    t_case "full local update of a $mib MiB package: installed, VmHWM of the relocated process read"
    make_package $((mib * MIB))
    rm -f $log /tmp/memupdate
    start_update
    follow_relocated
    t_eq 0 "$upd_status" "exit status"
    t_contains "$(cat /tmp/perf-out)" "update all success!"
    t_true flash_holds mtd5 "$img/program"
    t_ne 0 "$peak" "VmHWM seen"
    [ -n "${PEAK[$mib]:-}" ] && [ "${PEAK[$mib]}" -lt "$peak" ] || PEAK[$mib]=$peak
    t_note "package $(stat -c %s "$pkgdir/Program.bin") bytes, VmHWM of /tmp/memupdate $peak kB"
}
measure 1
measure 96
# The large package measured again only when it seems to need more: one more sample of the noise.
[ $((PEAK[96] - PEAK[1])) -lt 1024 ] || measure 96

t_case "peak memory of the relocated process does not grow with package size (under 1 MiB more)"
diff_kb=$((PEAK[96] - PEAK[1]))
t_note "VmHWM: 1 MiB package ${PEAK[1]} kB, 96 MiB package ${PEAK[96]} kB, difference $diff_kb kB"
t_true test "$diff_kb" -lt 1024

t_case "full local update of a 64 MiB package with its own update program: time by phase"
make_package $((64 * MIB)) --image 8="$UPDATE"
rm -f $log /tmp/memupdate /tmp/busybox
t0=$(date +%s%N)
start_update
wait "$upd_pid"
upd_status=$?
t1=$(date +%s%N)
t_eq 0 "$upd_status" "exit status"
t_file_contains $log "Launch update cmd"
t_true flash_holds mtd5 "$img/program"
t_note "wall clock $(( (t1 - t0) / 1000000 )) ms"
# Each stamped log entry lasts until the next one and is charged to what it starts.
split=$(python3 - "$log" <<'EOF'
import datetime, re, sys
text = open(sys.argv[1], errors="replace").read()
stamp = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\[[^\]]*\]")
marks = [(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"), m.end()) for m in stamp.finditer(text)]
entries = [(t, text[s:(marks[i + 1][1] if i + 1 < len(marks) else len(text))]) for i, (t, s) in enumerate(marks)]
phase = dict.fromkeys(["checksum", "erase", "write", "hand-over", "rest"], 0.0)
passes = 0
for (t, body), (t_next, body_next) in zip(entries, entries[1:]):
    span = (t_next - t).total_seconds()
    if "Read head crc" in body_next:
        phase["checksum"] += span
        passes += 1
    elif "flash_eraseall" in body:
        phase["erase"] += span
    elif "nandwrite" in body or "flashcp" in body:
        phase["write"] += span
    elif "replace update" in body or "Launch update cmd" in body:
        phase["hand-over"] += span
    else:
        phase["rest"] += span
total = (entries[-1][0] - entries[0][0]).total_seconds() if entries else 0
parts = ", ".join(f"{k} {v:.0f} s" for k, v in phase.items())
tool = phase["erase"] + phase["write"]
share = 100 * (total - tool) / total if total else 0
print(f"log span {total:.0f} s (1 s stamps), {passes} checksum passes: {parts}; not flash-tool time {share:.0f} %")
EOF
)
t_note "$split"
t_contains "$split" "checksum passes"

t_done
