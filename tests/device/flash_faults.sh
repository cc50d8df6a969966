#!/bin/bash
# Flash faults under whole update runs on the NAND recorder (family 8), nandsim's own fault
# options and writes the kernel refuses; then the NOR writer on the RAM chip. Whatever the
# fault, a run reports success only when every component it wrote reads back right with bad
# blocks skipped (as the boot loader reads the partitions), and the record never names the new
# version of a run that failed. FAULT_ROWS=REGEX runs only the rows whose names match.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"
FL_PY=/usr/bin/python3
SHIM=${REFUSE_SHIM:?REFUSE_SHIM names the preloaded library that refuses writes}
DRIVER=${FLASH_DRIVER:-}

# Program seconds of 100 ms: the writer's retry pauses and the reboot pass quickly, while the
# watch still gives ten attempts at an 8 MiB kernel a minute.
export UPDATE_CLOCK_MS_PER_S=100
# The program image spans five erase blocks of /dev/mtd5, so that faults in its block 3 hit it.
SIZE[program]=600000
ROWS=${FAULT_ROWS:-.}
table=()

# same_skipbad DEV FILE: the device read from its start with bad blocks skipped holds FILE.
same_skipbad() {
    $FL_PY - "$@" <<'PY'
import fcntl, os, struct, sys
dev, path = sys.argv[1], sys.argv[2]
want = open(path, "rb").read()
name = os.path.basename(dev)
size = int(open("/sys/class/mtd/%s/size" % name).read())
eb = int(open("/sys/class/mtd/%s/erasesize" % name).read())
got = bytearray()
with open(dev, "rb") as f:
    off = 0
    while len(got) < len(want) and off < size:
        arg = bytearray(struct.pack("q", off))
        if fcntl.ioctl(f.fileno(), 0x40084d0b, arg, True) == 0:  # MEMGETBADBLOCK
            f.seek(off)
            got += f.read(min(eb, len(want) - len(got)))
        off += eb
if bytes(got) != want:
    at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
    print("    %s differs from %s at byte 0x%x of %d" % (dev, path, at, len(want)))
    sys.exit(1)
PY
}
bad_blocks() { cat "/sys/class/mtd/${1#/dev/}/bad_blocks"; }
# is_bad DEV BLOCK: the block of the partition is marked bad.
is_bad() {
    $FL_PY - "$1" "$2" <<'PY'
import fcntl, struct, sys
with open(sys.argv[1], "rb") as f:
    sys.exit(0 if fcntl.ioctl(f.fileno(), 0x40084d0b, bytearray(struct.pack("q", int(sys.argv[2]) * 0x20000)), True) > 0 else 1)
PY
}
page_of() { echo $(($(emu-flash block "$1") * 64)); } # mtdN:K -> the chip page at its start

wanted() { [[ $1 =~ $ROWS ]]; }
# fresh_chip [emu-flash reset options...]: a new chip with the configuration file system on it.
fresh_chip() {
    emu-flash reset "$@" >/dev/null || { echo "emu-flash reset $* failed"; exit 1; }
    mkdir -p /var/runtime/log
}
# update_run NAME INNER [RUN_UNDER words...]: a new package installed with "all" from the
# local directory; $out, $st as run_update gives them.
update_run() {
    local name=$1 inner=$2
    shift 2
    emu-board reset-reboots
    rm -f "$LOG"
    if [ $# -gt 0 ]; then RUN_UNDER=("$@"); else unset RUN_UNDER; fi
    run_update out st -local "$srv" all
    unset RUN_UNDER
}
new_package() { # INNER
    make_images
    make_pkg "$srv/Program.bin" "$1"
}
# installed NAME INNER: the run succeeded and every component reads back right.
installed() {
    local name=$1 inner=$2 c
    expect_eq "$name: exit status" 0 "$st"
    expect_has "$name: report" "update all success!" "$out"
    for c in uImage program activex; do
        if same_skipbad "${MTD[$c]}" "$img/$c.bin"; then ok "$name: $c reads back"; else not_ok "$name: $c reads back"; fi
    done
    expect_has "$name: record names the new version" "Upgraded Verion: $inner" "$(cat "$RECORD" 2>&1)"
}
# refused NAME INNER MESSAGE: the run failed with MESSAGE, said no "success", left the record.
refused() {
    local name=$1 inner=$2 msg=$3
    expect_ne "$name: exit status" 0 "$st"
    expect_has "$name: the component's failure" "$msg" "$out$(cat "$LOG" 2>/dev/null)"
    expect_lacks "$name: no success reported" "success" "$out"
    expect_lacks "$name: record keeps the old version" "$inner" "$(cat "$RECORD" 2>/dev/null)"
}
expect_ne() { t_case "$1"; t_ne "$2" "$3"; }
# row NAME: one line of the table: the exit status, whether success was reported, whether the
# program reads back, the bad blocks of /dev/mtd5, and the record's version.
row() {
    local back=no said=no
    same_skipbad /dev/mtd5 "$img/program.bin" >/dev/null && back=yes
    [[ $out == *success* ]] && said=yes
    table+=("$(printf '%-44s exit %3s  success %-3s  program reads back %-3s  mtd5 bad %s  record %s' "$1" "$st" \
        "$said" "$back" "$(bad_blocks /dev/mtd5)" "$(sed -n 's/^Upgraded Verion: //p' "$RECORD" 2>/dev/null)")")
}

P3=$(page_of mtd5:3)

if wanted "page that fails to program"; then
    name="page that fails to program"
    fresh_chip --nandsim "weakpages=$((P3 + 5)):0"
    new_package INNER-weakpage
    update_run "$name" INNER-weakpage
    installed "$name" INNER-weakpage
    expect_eq "$name: its block marked bad" 1 "$(bad_blocks /dev/mtd5)"
    if is_bad /dev/mtd5 3; then ok "$name: block 3 is the bad one"; else not_ok "$name: block 3 is the bad one"; fi
    expect_has "$name: the tool reports the block" "Marking block at" "$out"
    row "$name"
fi

if wanted "block that fails its erase"; then
    name="block that fails its erase"
    fresh_chip --nandsim "weakblocks=$(emu-flash block mtd5:3):0"
    new_package INNER-weakblock
    update_run "$name" INNER-weakblock
    expect_has "$name: the eraser reports the block" "marked bad block at 0x00060000" "$out"
    installed "$name" INNER-weakblock
    if is_bad /dev/mtd5 3; then ok "$name: block 3 bad afterwards"; else not_ok "$name: block 3 bad afterwards"; fi
    row "$name"
    name="block that fails its erase, run again"
    update_run "$name" INNER-weakblock
    installed "$name" INNER-weakblock
    expect_has "$name: the block skipped" "Skipping bad block at 0x00060000" "$out"
    expect_eq "$name: still one bad block" 1 "$(bad_blocks /dev/mtd5)"
    row "$name"
fi

if wanted "uncorrectable page on read-back"; then
    name="uncorrectable page on read-back"
    fresh_chip --nandsim "gravepages=$((P3 + 5)):0"
    new_package INNER-grave
    update_run "$name" INNER-grave
    refused "$name" INNER-grave "update program failed."
    expect_has "$name: the read-back says why" "Read back of /dev/mtd5 failed" "$out"
    expect_has "$name: ten attempts" "NAND flash write final failed." "$out"
    row "$name"
fi

if wanted "corrected bit flips"; then
    name="corrected bit flips"
    fresh_chip --nandsim "bitflips=1"
    new_package INNER-flips
    update_run "$name" INNER-flips
    installed "$name" INNER-flips
    t_note "corrected bits on /dev/mtd5: $(cat /sys/class/mtd/mtd5/corrected_bits 2>/dev/null || echo unknown)"
    row "$name"
fi

for times in 1 9 10; do
    name="writes refused $times times"
    wanted "$name" || continue
    fresh_chip
    new_package "INNER-refused$times"
    echo "$times" > "$work/refuse"
    update_run "$name" "INNER-refused$times" env LD_PRELOAD="$SHIM" REFUSE_DEVICE=/dev/mtd5 REFUSE_COUNT="$work/refuse"
    if [ "$times" -lt 10 ]; then
        installed "$name" "INNER-refused$times"
        expect_has "$name: the last failed attempt logged" "NAND flash write failed[$((times - 1))]." "$out"
        expect_lacks "$name: no attempt after the one that worked" "NAND flash write failed[$times]." "$out"
    else
        refused "$name" "INNER-refused$times" "update program failed."
        expect_has "$name: the tenth attempt final" $'NAND flash write failed[9].\nNAND flash write final failed.' "$out"
    fi
    row "$name"
done

if wanted "component that no longer fits"; then
    # The kernel partition's last block is bad, the image fills the 63 good ones; then block 20
    # fails its erase: that run cannot place the image, the next one refuses it before erasing.
    name="bad block right after the image"
    fresh_chip --bad-blocks mtd4:63
    SIZE[uImage]=$((63 * 0x20000))
    new_package INNER-full
    SIZE[uImage]=70000
    update_run "$name" INNER-full
    installed "$name" INNER-full
    row "$name"
    name="image that fills the good blocks"
    fresh_chip --bad-blocks mtd4:63 --nandsim "weakblocks=$(emu-flash block mtd4:20):0"
    rm -f "$RECORD"
    update_run "$name" INNER-full
    refused "$name" INNER-full "update uImage failed."
    if is_bad /dev/mtd4 20; then ok "$name: block 20 bad afterwards"; else not_ok "$name: block 20 bad afterwards"; fi
    row "$name"
    name="image that no longer fits, run again"
    before=$(md5sum < /dev/mtd5)
    update_run "$name" INNER-full
    refused "$name" INNER-full "/dev/mtd4"
    expect_has "$name: refused before writing" "do not fit /dev/mtd4" "$out"
    expect_eq "$name: nothing erased" "$before" "$(md5sum < /dev/mtd5)"
    row "$name"
fi

if wanted "hand-over longer than the watch allows"; then
    # Program seconds of 10 ms: the watch's ten minutes are 6 s; the package's program works
    # for 12 s without writing any progress.
    name="hand-over longer than the watch allows"
    fresh_chip
    make_images
    printf '#!/bin/sh\nend=$(($(date +%%s) + 12))\nwhile [ "$(date +%%s)" -lt $end ]; do :; done\n' > "$work/slow"
    make_pkg "$srv/Program.bin" INNER-slow --updater "$work/slow"
    update_run "$name" INNER-slow env UPDATE_CLOCK_MS_PER_S=10
    expect_eq "$name: exit status" 0 "$st"
    expect_has "$name: handed over" "Launch update cmd" "$(cat "$LOG")"
    expect_lacks "$name: no stall declared" "err:-5" "$out"
    expect_eq "$name: one reboot, after the program ended" "$REBOOTED" "$(reboots)"
    table+=("$(printf '%-44s exit %3s' "$name" "$st")")
fi

# NOR: the writer itself on the RAM chip (family 3's layout), writes refused once and always.
if [ -n "$DRIVER" ] && wanted "NOR writes refused"; then
    emu-flash reset --nor >/dev/null
    cp /bin/busybox /tmp/busybox
    fl_img=$work/nor.img
    head -c 300000 /dev/urandom > "$fl_img"
    for times in 1 always; do
        name="NOR writes refused $times"
        echo "$times" > "$work/refuse"
        emu-tool clear >/dev/null 2>&1
        out=$(env LD_PRELOAD="$SHIM" REFUSE_DEVICE=/dev/mtd0 REFUSE_COUNT="$work/refuse" \
            "$DRIVER" --layout 3 --log "$work/nor.log" write-part 4 "$fl_img" 1 0 300000 0x270000 2>&1)
        st=$(tail -n 1 <<< "$out")
        if [ "$times" = 1 ]; then
            expect_eq "$name: written" "result 0" "$st"
            expect_has "$name: one failed attempt" "NOR flash write failed[0]" "$out"
            if cmp -s -n 300000 -i 0x270000:0 /dev/mtd0 "$fl_img"; then ok "$name: reads back"
            else not_ok "$name: reads back"; fi
        else
            expect_eq "$name: failed" "result -1" "$st"
            expect_has "$name: the tenth attempt final" $'NOR flash write failed[9] error [1]\nNOR flash write final failed.' "$out"
        fi
        table+=("$(printf '%-44s %s' "$name" "$st")")
    done
fi

echo "# fault table:"
printf '#   %s\n' "${table[@]}"
finish
