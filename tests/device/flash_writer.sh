#!/bin/bash
# The partition writer, flash preparation and the boot environment re-seal on the recorder's
# flash, through the flash driver (the update course itself reboots).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ ! -f "$here/lib.sh" ] || . "$here/lib.sh"
. "$here/flash_lib.sh"
set +e
DRIVER=${FLASH_DRIVER:?FLASH_DRIVER names the flash driver}
export UPDATE_CLOCK_MS_PER_S=1
work=$(mktemp -d /tmp/flash_writer.XXXXXX)
cp /bin/busybox /tmp/busybox
drv() { "$DRIVER" --log "$work/log" "$@" > "$work/out" 2>&1; tail -n 1 "$work/out"; }
blk=0x20000

emu-flash reset
emu-tool clear
umount /var/runtime 2>/dev/null   # the configuration partition is erased below
fl_random "$work/pkg" 1048576 11

# --- NAND: erase, then nandwrite with -p (kernel) or -o (ActiveX) from the partition's start.
for c in "4 -p /dev/mtd4 64" "6 -o /dev/mtd6 63"; do
    set -- $c
    slot=$1 opt=$2 dev=$3 blocks=$4
    emu-tool clear nandwrite
    fl_eq "writer NAND $dev: result" "result 0" "$(drv write-part "$slot" "$work/pkg" 2 4096 300000 0x123456)"
    fl_eq "writer NAND $dev: nandwrite words" "$opt $dev -g 4096 -l 300000 -m $work/pkg" \
        "$(emu-tool args nandwrite 1 | paste -sd' ')"
    fl_check "writer NAND $dev: component at the start" fl_same "$dev" 0 "$work/pkg" 4096 300000
    # The tool pads the last 2 KiB page; everything after it is erased.
    fl_check "writer NAND $dev: rest erased" fl_filled "$dev" 301056 $((blocks * blk - 301056)) 0xff
    fl_has "writer NAND $dev: over" "$(cat "$work/out")" "Write flash over."
done

# The configuration partition: erased, never written.
/bin/busybox flash_eraseall /dev/mtd3 >/dev/null
fl_fill /dev/mtd3 0 "$work/pkg" 0 0x40000
emu-tool clear nandwrite
fl_eq "writer NAND config: result" "result 0" "$(drv write-part 3 "$work/pkg" 2 0 300000 0)"
fl_eq "writer NAND config: no nandwrite" 0 "$(emu-tool count nandwrite)"
fl_check "writer NAND config: erased" fl_filled /dev/mtd3 0 $((80 * blk)) 0xff

# A write tool that always fails: ten starts, then -1.
emu-tool clear nandwrite
emu-tool fail nandwrite always
fl_eq "writer NAND failing tool: result" "result -1" "$(drv write-part 4 "$work/pkg" 2 0 1000 0)"
fl_eq "writer NAND failing tool: ten starts" 10 "$(emu-tool count nandwrite)"
fl_eq "writer NAND failing tool: ten failures logged" 10 "$(grep -c 'NAND flash write failed\[' "$work/out")"
fl_has "writer NAND failing tool: final" "$(cat "$work/out")" $'NAND flash write failed[9].\nNAND flash write final failed.'
emu-tool pass nandwrite

# An erase that fails returns at once (a block device is no MTD character device).
emu-tool clear nandwrite
fl_eq "writer NAND erase failure: result" "result 1" "$(drv write-part /dev/mtdblock4 "$work/pkg" 2 0 1000 0)"
fl_eq "writer NAND erase failure: no write" 0 "$(emu-tool count nandwrite)"
fl_has "writer NAND erase failure: message" "$(cat "$work/out")" "Erase flash failed."
fl_eq "writer NAND erase failure: one erase logged" 1 "$(grep -c '^/tmp/busybox flash_eraseall' "$work/out")"

# --- Preparation on NAND.
n=$(grep -c '^mtd' /proc/mtd)
fl_eq "count-mtd" "result $n" "$(drv count-mtd)"
drv kill-gc >/dev/null
fl_eq "kill-gc: one command per device" "$n" "$(grep -c '^kill cmd killall -9 jffs2_gcd_mtd' "$work/out")"
fl_has "kill-gc: the last device" "$(cat "$work/out")" "kill cmd killall -9 jffs2_gcd_mtd$((n - 1))"
drv unlock >/dev/null
fl_eq "unlock on NAND: silent" "result 0" "$(cat "$work/out")"

emu-flash reset
emu-board set board_type HXR-K200-C4@16
drv remount >/dev/null
fl_has "remount group B: message" "$(cat "$work/out")" "remount config mtd as read-only"
fl_check "remount group B: read-only now" grep -q '^/dev/mtdblock3 /var/runtime jffs2 ro' /proc/mounts
emu-board reset

# --- NOR (mtdram as the whole chip): flashcp to /dev/mtd0 at the chip offset.
emu-flash reset --nor
fl_random "$work/norbase" 0x400000 12
/bin/busybox flashcp "$work/norbase" /dev/mtd0 >/dev/null
fl_eq "writer NOR kernel: result" "result 0" "$(drv --layout 3 write-part 4 "$work/pkg" 1 4096 300000 0x270000)"
fl_has "writer NOR kernel: command" "$(cat "$work/out")" "/tmp/busybox flashcp -g 4096 -l 300000 -o 2555904 $work/pkg /dev/mtd0"
fl_check "writer NOR kernel: written at the chip offset" fl_same /dev/mtd0 0x270000 "$work/pkg" 4096 300000
fl_check "writer NOR kernel: before kept" fl_same /dev/mtd0 0 "$work/norbase" 0 0x270000
# Five 64 KiB blocks erased: the rest of the fifth is 0xff, the blocks after it kept.
fl_check "writer NOR kernel: rest of the last block erased" fl_filled /dev/mtd0 $((0x270000 + 300000)) $((0x2c0000 - 0x270000 - 300000)) 0xff
fl_check "writer NOR kernel: after the last block kept" fl_same /dev/mtd0 0x2c0000 "$work/norbase" 0x2c0000 $((0x400000 - 0x2c0000))
emu-tool clear nandwrite
fl_eq "writer NOR direct: result" "result 0" "$(drv --layout 3 write-image /dev/mtd0 "$work/pkg" 1 0 70000 0x10000)"
fl_has "writer NOR direct: the device's tool" "$(cat "$work/out")" "/bin/busybox flashcp -g 0 -l 70000 -o 65536 $work/pkg /dev/mtd0"
fl_check "writer NOR direct: written" fl_same /dev/mtd0 0x10000 "$work/pkg" 0 70000
out=$(drv --layout 3 unlock; cat "$work/out")
if [[ $out == *"unlock flash success!"* || $out == *"failed to unlock flash, error"* ]]; then
    fl_ok "unlock on NOR: asked the chip"
else
    fl_bad "unlock on NOR: asked the chip" "$out"
fi

# --- Boot environment: /dev/mtd2 and /dev/mtd7, 512 KiB each.
fill_env() { # SEED_ENV SEED_BAK
    fl_random "$work/env" 0x80000 "$1"
    fl_random "$work/bak" 0x80000 "$2"
    /bin/busybox flash_eraseall /dev/mtd2 >/dev/null
    /bin/busybox flash_eraseall /dev/mtd7 >/dev/null
    fl_fill /dev/mtd2 0 "$work/env" 0 0x80000
    fl_fill /dev/mtd7 0 "$work/bak" 0 0x80000
}
emu-flash reset
for c in "V2.21.00 0x80000" "V2.22.15 0x20000"; do
    set -- $c
    fill_env 21 22
    fl_eq "env $1: result" "result 0" "$(drv env-reseal "$1")"
    for d in "mtd2 env" "mtd7 bak"; do
        set -- $c $d
        fl_check "env $1 $3: CRC over $2" fl_crc_ok /dev/$3 "$2"
        fl_check "env $1 $3: own data kept" fl_same /dev/$3 4 "$work/$4" 4 $(($2 - 4))
        [ "$2" = 0x80000 ] || fl_check "env $1 $3: beyond the block untouched" fl_same /dev/$3 "$2" "$work/$4" "$2" $((0x80000 - $2))
    done
done

# Decisions with the running boot loader's revision.
tag=GHXRV610R205B07
for c in "$tag|V2.21.00|U-58|result 1|Image need to update env" \
         "${tag}.7|V2.22.14|U-58|result 1|Image need to update env" \
         "$tag|V2.23.01|U-57|result 1|Local need to update env" \
         "EHXRV610R101B12|V2.22.15|U-58|result 0|" \
         "GHXRV610R205B0|V2.21.00|U-00|result 0|"; do
    IFS='|' read -r inner pub rev res msg <<<"$c"
    emu-board set uboot_rev "$rev"
    fl_eq "env-need $inner $pub $rev" "$res" "$(drv env-need "$inner" "$pub")"
    [ -z "$msg" ] || fl_has "env-need $inner $pub $rev: message" "$(cat "$work/out")" "$msg"
done
emu-board hide uboot_rev
fl_eq "env-need with the revision unreadable" "result 0" "$(drv env-need "$tag" V2.23.01)"
emu-board restore

# /dev/mtd7 missing: stops before anything is read or erased.
fill_env 23 24
rm -f /dev/mtd7
fl_eq "env without mtd7: result" "result -1" "$(drv env-reseal V2.22.15)"
fl_has "env without mtd7: message" "$(cat "$work/out")" "Failed to open /dev/mtd7"
fl_check "env without mtd7: mtd2 untouched" fl_same /dev/mtd2 0 "$work/env" 0 0x80000

# A cut after the first device (the backup's first block is bad, so its erase fails).
emu-flash reset --bad-blocks mtd7:0
fl_random "$work/env" 0x80000 25
fl_fill /dev/mtd2 0 "$work/env" 0 0x80000
fl_eq "env cut after mtd2: result" "result -1" "$(drv env-reseal V2.22.15)"
fl_has "env cut after mtd2: message" "$(cat "$work/out")" "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1"
fl_check "env cut after mtd2: first copy valid" fl_crc_ok /dev/mtd2 0x20000
fl_check "env cut after mtd2: first copy's data" fl_same /dev/mtd2 4 "$work/env" 4 $((0x20000 - 4))

rm -rf "$work"
fl_summary
