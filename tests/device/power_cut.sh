#!/bin/bash
# Power cuts during whole update runs, in the emulated recorder (emu-cut, the nvr_cut module):
# the flash dies at the K-th erase or write of the run (of anyone: the jffs2 flush too), the
# run's process group is killed, and the recorder restarts (/tmp and /var/log emptied,
# /var/runtime mounted from flash again). A counting run first finds where each partition's
# erases and writes lie; the cut points are the first and last erase, the first, middle and
# last write of every partition the run writes, the run's first and last operation, and torn
# writes (half the bytes on NOR; on NAND a page half programmed, its ECC unwritten).
# After each cut:
#   - "all" and "handover": both boot-environment copies as they were, every partition the run does not
#     write as it was; u-boot: at least one environment copy valid;
#   - the configuration files and the manufacturing data as they were;
#   - the update record names the version before the run, or the new one only when every
#     component of it reads back from flash (never an empty record: it is renamed in whole);
# then the same update run again completes, and every component reads back right.
# Each case starts from the version the case before installed (two packages take turns), so
# each run writes every byte anew. Courses: "all"; "handover", the same from a package that
# carries its own update program (the run hands the installation over to it); "u-boot", the
# boot loader with the boot environment re-sealed before it.
#
# Environment: FAMILY (8 or 3; the recorder's --family), UPDATE_BIN (that family's build),
# FWPKG; CUT_COURSES (default "all", on NAND "all handover u-boot"); CUT_POINTS: "all" (every point
# named above) or a list of NAME words (e.g. "mtd4:erase-first mtd5:write-first:torn last"),
# where NAME is mtdN:erase-first|erase-last|write-first|write-mid|write-last[:torn], first or
# last; CUT_ONLY=REGEX keeps the points whose names match.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The restart empties /tmp: the test's own files live elsewhere.
export TMPDIR=/run/power-cut
mkdir -p "$TMPDIR"
. "$here/lib.sh"

family=${FAMILY:?FAMILY names the board family}
FWPKG=${FWPKG:?FWPKG names the package tool}
update_bin=${UPDATE_BIN:-${NVR_UPDATE_BIN:-}}
[ -x "$update_bin" ] || { echo "UPDATE_BIN names no program"; exit 1; }
# The program copies itself from its own path, which the device limits to 63 characters.
mkdir -p /opt/nvr-test
cp "$update_bin" /opt/nvr-test/update
ln -sf /opt/nvr-test/update /usr/local/bin/update
export UPDATE_CLOCK_MS_PER_S=100
work=$(mktemp -d "$TMPDIR/work.XXXXXX")
started=$SECONDS
RECORD=/var/runtime/log/update_record.log
LOG=/var/log/update.log

# ---- the family's partitions ----
layout=$("$FWPKG" list --family "$family") || { echo "fwpkg list --family $family failed"; exit 1; }
read -r _ _ flash _ _ <<< "$(head -n 1 <<< "$layout")"
declare -A DEV POFF PSIZE
while read -r _ name _ _ _ dev _ _ _ off _ size _; do
    name=${name%:}
    [ "$dev" != "${dev#/dev/}" ] && DEV[$name]=$dev POFF[$dev]=$off PSIZE[$dev]=$size
done < <(grep '^component [^ ]*: entry ' <<< "$layout")
# What "all" writes: kernel, program and web pages, and the slave's where the family has them.
full=()
for name in uImage program activex slavekernel slaveprogram; do
    [ -n "${DEV[$name]:-}" ] && full+=("$name")
done
declare -A SIZE=([uImage]=300001 [program]=600003 [activex]=150005 [slavekernel]=200007
                 [slaveprogram]=250009 [u-boot]=200011)
# NOR: "all" alone; a hand-over writes the partitions in the same order, through the same tools.
courses=${CUT_COURSES:-all}
[ -n "${CUT_COURSES:-}" ] || [ "$flash" != NAND ] || courses="all handover u-boot"
# "all" and "handover" write the same partitions and leave the same record.
full_course() { [ "$1" != u-boot ]; }
# Every MTD device of the chip, and those each course writes.
devices=()
for d in /sys/class/mtd/mtd*; do [[ $d =~ /mtd[0-9]+$ ]] && devices+=("/dev/${d##*/}"); done
declare -A WRITES
WRITES[all]=" ${full[*]} "
WRITES[handover]=" ${full[*]} "
WRITES[u-boot]=" u-boot "
writes_dev() { # COURSE DEV: the course writes DEV
    local c
    for c in ${WRITES[$1]}; do [ "${DEV[$c]}" = "$2" ] && return 0; done
    # The boot environment is re-sealed with u-boot; on NOR the whole chip shows every write.
    [ "$1" = u-boot ] && { [ "$2" = /dev/mtd2 ] || [ "$2" = /dev/mtd7 ]; } && return 0
    [ "$flash" = NOR ] && [ "$2" = /dev/mtd0 ] && return 0
    [ "$2" = /dev/mtd3 ] # the configuration file system: compared by its files
}

# ---- the packages: two versions that take turns ----
make_version() { # TAG
    local tag=$1 name parts=()
    mkdir -p "$work/$tag"
    for name in "${full[@]}" u-boot; do
        head -c "${SIZE[$name]}" /dev/urandom > "$work/$tag/$name"
        parts+=(--component "$name=$work/$tag/$name")
    done
    mkdir -p "$work/$tag/srv" "$work/$tag/srv-handover"
    "$FWPKG" create -o "$work/$tag/srv/Program.bin" --family "$family" --inner "CUT-$family-$tag" \
        --pub R6110P02 --compat "HXR510-04M\$$(cat /proc/board_type)" "${parts[@]}" >/dev/null &&
    "$FWPKG" create -o "$work/$tag/srv-handover/Program.bin" --family "$family" --inner "CUT-$family-$tag" \
        --pub R6110P02 --compat "HXR510-04M\$$(cat /proc/board_type)" "${parts[@]}" \
        --component "updater=/opt/nvr-test/update" >/dev/null ||
        { echo "fwpkg create failed"; exit 1; }
}
make_version A
make_version B

# ---- the recorder's own data ----
# Environment copies: sealed over 128 KiB (the partition where it is smaller), distinct bodies.
# The check answers which copies carry a valid CRC over any block size the re-seal uses.
CHECK_PY='
import struct, sys, zlib
def valid(dev):
    with open(dev, "rb") as f:
        a = f.read(0x80000)
    stored, = struct.unpack("<I", a[:4])
    return any(n <= len(a) and stored == zlib.crc32(a[4:n]) for n in (0x10000, 0x20000, 0x80000))
if sys.argv[1] == "make":
    for path, n, tag in ((sys.argv[2], int(sys.argv[4]), b"env"), (sys.argv[3], int(sys.argv[4]), b"bak")):
        body = b"bootdelay=1\0baudrate=115200\0copy=" + tag + b"\0bootcmd=run boot\0"
        body += b"\0" * (n - 4 - len(body))
        open(path, "wb").write(struct.pack("<I", zlib.crc32(body)) + body)
    sys.exit(0)
for line in sys.stdin:
    print(" ".join(d[5:] for d in ("/dev/mtd2", "/dev/mtd7") if valid(d)) or "none", flush=True)
'
coproc CHECK { exec /usr/bin/python3 -u -c "$CHECK_PY" check; }
env_valid() { echo env >&"${CHECK[1]}"; IFS= read -r "$1" <&"${CHECK[0]}" || { echo "the env check ended"; exit 1; }; }

# fill DEV FILE: the device erased and FILE written at its start, as the board's tools do.
fill() {
    /bin/busybox flash_eraseall "$1" >/dev/null 2>&1 || return 1
    if [ "$flash" = NAND ]; then
        nandwrite -p "$1" -g 0 -l "$(stat -c %s "$2")" -m "$2" >/dev/null 2>&1
    else
        /bin/busybox flashcp "$2" "$1" >/dev/null 2>&1
    fi
}

# The configuration file system, on flash on both kinds of chip (the NOR recorder's is a tmpfs
# until the test puts the jffs2 of its configuration partition there).
seed_config() {
    if [ "$flash" = NOR ]; then
        umount /var/runtime 2>/dev/null
        /bin/busybox flash_eraseall /dev/mtd3 >/dev/null 2>&1
        mount -t jffs2 /dev/mtdblock3 /var/runtime || { echo "cannot mount jffs2 on the NOR config"; exit 1; }
    fi
    mkdir -p /var/runtime/log /var/runtime/cfg
    head -c 40000 /dev/urandom > /var/runtime/cfg/settings.bin
    printf 'ip=192.168.1.108\nmask=255.255.255.0\nname=recorder\n' > /var/runtime/cfg/network.conf
    printf 'Previous Verion: HXRV610R300B01\nUpgraded Verion: CUT-%s-A\nThu Jan  1 00:00:00 UTC 2026\n' \
        "$family" > "$RECORD"
    sync
    (cd /var/runtime/cfg && md5sum settings.bin network.conf) > "$work/config.md5"
}

config_intact() { (cd /var/runtime/cfg 2>/dev/null && md5sum -c --quiet "$work/config.md5" >/dev/null 2>&1); }

# The version the record names: A, B, none (no record, or an empty one) or "other: TEXT".
record_names() {
    local text
    text=$(sed -n 's/^Upgraded Verion: //p' "$RECORD" 2>/dev/null | head -n 1)
    case $text in
        "CUT-$family-A") echo A ;;
        "CUT-$family-B") echo B ;;
        "") echo none ;;
        *) echo "other: $text" ;;
    esac
}

# holds TAG COMPONENT...: every named component of version TAG reads back from its partition.
holds() {
    local tag=$1 name
    shift
    for name in "$@"; do
        cmp -s -n "${SIZE[$name]}" "$work/$tag/$name" "${DEV[$name]}" || return 1
    done
}

# Sums of the devices a course does not write (the chip's other bytes).
others_sums() { # COURSE
    local d
    for d in "${devices[@]}"; do writes_dev "$1" "$d" || echo "$d $(md5sum < "$d")"; done
}

# ---- the first state: version A installed by the board's tools, the environment sealed ----
t_case "family $family ($flash): the recorder before the cuts"
emu-cut stats >/dev/null || t_fail "no nvr_cut module"
# The delayed jffs2 flush waits longer than any run: the count of operations is the run's own.
echo 360000 > /proc/sys/vm/dirty_writeback_centisecs
env_size=$(( $(cat /sys/class/mtd/mtd2/size) < 0x20000 ? $(cat /sys/class/mtd/mtd2/size) : 0x20000 ))
/usr/bin/python3 -c "$CHECK_PY" make "$work/env.img" "$work/bak.img" "$env_size" || t_fail "no environment image"
t_true fill /dev/mtd2 "$work/env.img"
t_true fill /dev/mtd7 "$work/bak.img"
for name in "${full[@]}" u-boot; do t_true fill "${DEV[$name]}" "$work/A/$name"; done
seed_config
env_valid ok
t_eq "mtd2 mtd7" "$ok" "valid environment copies"
t_true holds A "${full[@]}" u-boot
nvram=$(emu-board get nvram)
current=A
cut_dir=$work/cuts
mkdir -p "$cut_dir"
rows=()

# run_course COURSE TAG [emu-cut run options]: "update -local DIR COURSE" installing TAG;
# output in $out, status in $st.
run_course() {
    local course=$1 tag=$2
    shift 2
    printf 'y\r' > "$work/answer"
    if [ "$course" = u-boot ]; then
        # The device's inner version that makes the run re-seal the environment first.
        printf 'PUB:R6110P01\nINN:GHXRV610R205B07\nBUILD:2024-01-15 10:20:30\n' > "$work/version"
        emu-board version "$work/version"
    fi
    local dir=$work/$tag/srv word=$course
    [ "$course" = handover ] && dir=$work/$tag/srv-handover word=all
    st=0
    out=$(cd / && emu-cut run --stdin "$work/answer" "$@" -- timeout 600 update -local "$dir" "$word" 2>&1) || st=$?
}
other() { [ "$1" = A ] && echo B || echo A; }

# The partition an operation fell in, in $part: on NOR the program writes through the whole
# chip (/dev/mtd0), whose offsets are the layout's; on NAND each partition is its own device.
part_of() { # DEVICE OFFSET
    local d
    part=$1
    [ "$flash" = NOR ] && [ "$1" = mtd0 ] || return 0
    for d in "${!POFF[@]}"; do
        if (($2 >= POFF[$d] && $2 < POFF[$d] + PSIZE[$d])); then part=${d#/dev/}; return 0; fi
    done
}

# The cut points of a course, from its counting run's list of operations: "NAME K TORN" lines.
cut_points() { # OPS
    local n dev kind off len p last=0 part
    local -A ef el wlist
    local parts=() w
    while read -r n dev kind off len; do
        part_of "$dev" "$off"
        p=$part
        [ -n "${ef[$p]:-}${wlist[$p]:-}" ] || parts+=("$p")
        if [ "$kind" = erase ]; then
            : "${ef[$p]:=$n}"
            el[$p]=$n
        else
            wlist[$p]+=" $n"
        fi
        last=$n
    done <<< "$1"
    echo "first 1 0"
    for p in "${parts[@]}"; do
        if [ -n "${ef[$p]:-}" ]; then
            echo "$p:erase-first ${ef[$p]} 0"
            echo "$p:erase-last ${el[$p]} 0"
        fi
        read -r -a w <<< "${wlist[$p]:-}"
        [ ${#w[@]} -gt 0 ] || continue
        echo "$p:write-first ${w[0]} 0"
        echo "$p:write-first:torn ${w[0]} 1"
        if [ ${#w[@]} -gt 2 ]; then
            # The partition's own middle write (on NOR other partitions' writes may lie between).
            echo "$p:write-mid ${w[${#w[@]} / 2]} 0"
            echo "$p:write-mid:torn ${w[${#w[@]} / 2]} 1"
        fi
        echo "$p:write-last ${w[-1]} 0"
        echo "$p:write-last:torn ${w[-1]} 1"
    done
    echo "last $last 0"
}

selected() { # NAME
    [[ -z ${CUT_ONLY:-} || $1 =~ $CUT_ONLY ]] || return 1
    [ "${CUT_POINTS:-all}" = all ] && return 0
    [[ " $CUT_POINTS " == *" $1 "* ]]
}

for course in $courses; do
    # ---- the counting run: a whole update, no cut ----
    t_case "family $family: \"$course\" runs whole while its operations are counted"
    next=$(other "$current")
    before_others=$(others_sums "$course")
    run_course "$course" "$next"
    stats=$(emu-cut stats)
    ops=$(emu-cut ops)
    t_eq 0 "$st" "exit status (output: $out)"
    full_course "$course" && t_contains "$out" "update all success!"
    if [ "$course" = handover ]; then
        t_contains "$(cat "$LOG" 2>/dev/null)" "Launch update cmd" "the log of a run that hands over"
    fi
    emu-cut reboot || t_fail "restart"
    if full_course "$course"; then
        t_true holds "$next" "${full[@]}"
        t_eq "$next" "$(record_names)" "the record after the run"
    else
        t_true holds "$next" u-boot
    fi
    full_course "$course" && t_eq "$before_others" "$(others_sums "$course")" "partitions the run does not write"
    t_note "$(tr '\n' ';' <<< "$stats")"
    current=$next
    mapfile -t points < <(cut_points "$ops")
    declare -A tried=()

    for point in "${points[@]}"; do
        read -r pname k torn <<< "$point"
        selected "$pname" || continue
        # One partition's last write may be its first, the run's first operation a partition's.
        [ -z "${tried[$k:$torn]:-}" ] || continue
        tried[$k:$torn]=1
        t_case "family $family: \"$course\" cut at $pname (operation $k)"
        next=$(other "$current")
        before_others=$(others_sums "$course")
        before_record=$(record_names)
        opts=(--at "$k")
        [ "$torn" = 1 ] && opts+=(--torn)
        t0=$SECONDS
        run_course "$course" "$next" "${opts[@]}"
        cut_st=$st
        stats=$(emu-cut stats)
        met=$(sed -n 's/^cut //p' <<< "$stats")
        emu-cut reboot || t_fail "restart after the cut"
        [ -n "$met" ] || t_fail "the cut was not met (status $cut_st; $(tr '\n' ';' <<< "$stats"))"
        [ "$cut_st" = 0 ] && t_lacks "$out" "update all success!" "output of a cut run"
        # What the recorder finds when it comes back.
        env_valid ok
        verdict=survived why=""
        if full_course "$course"; then
            [ "$ok" = "mtd2 mtd7" ] || why+=" environment copies valid: $ok;"
            [ "$before_others" = "$(others_sums "$course")" ] || why+=" a partition the run does not write changed;"
        else
            [ "$ok" != none ] || why+=" no valid environment copy;"
        fi
        config_intact || why+=" configuration files changed;"
        [ "$nvram" = "$(emu-board get nvram)" ] || why+=" manufacturing data changed;"
        rec=$(record_names)
        case $rec in
            "$before_record") ;;
            "$next") full_course "$course" && holds "$next" "${full[@]}" || why+=" the record names $next, not on flash;" ;;
            none) why+=" the record was emptied by the cut;" ;;
            *) why+=" the record names $rec;" ;;
        esac
        # The same update run again.
        run_course "$course" "$next"
        emu-cut reboot || why+=" restart after the second run;"
        [ "$st" = 0 ] || why+=" second run: status $st;"
        if full_course "$course"; then
            [[ $out == *"update all success!"* ]] || why+=" second run reports no success;"
            holds "$next" "${full[@]}" || why+=" second run: a component does not read back;"
            [ "$(record_names)" = "$next" ] || why+=" second run: record names $(record_names);"
            [ "$before_others" = "$(others_sums "$course")" ] || why+=" second run: a partition it does not write changed;"
        else
            holds "$next" u-boot || why+=" second run: u-boot does not read back;"
            [ "$(record_names)" = "$before_record" ] || why+=" a u-boot run changed the record;"
        fi
        env_valid ok
        [ "$ok" = "mtd2 mtd7" ] || why+=" after the second run, environment copies valid: $ok;"
        config_intact || why+=" second run: configuration files changed;"
        if [ -n "$why" ]; then
            verdict=FAILED
            t_fail "$pname:$why (cut run status $cut_st; output of the second run: $(tail -n 5 <<< "$out"))"
            # The next case needs a known start: the version the chain last installed, by hand.
            for name in "${full[@]}" u-boot; do fill "${DEV[$name]}" "$work/$next/$name"; done
        else
            t_true true
        fi
        current=$next
        rows+=("$(printf '%-8s %-26s %7s  %-38s %-9s %4s s' "$course" "$pname" "$k" "${met:-not met}" "$verdict" $((SECONDS - t0)))")
    done
done

printf '\n%-8s %-26s %7s  %-38s %-9s %s\n' course point op "cut (device kind offset length)" verdict time
printf '%s\n' "${rows[@]}"
t_note "family $family ($flash): ${#rows[@]} cuts in $((SECONDS - started)) s"
t_done
