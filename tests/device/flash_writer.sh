#!/bin/bash
# The partition writer, flash preparation and the boot environment re-seal on the recorder's
# flash, through the flash driver (the update course itself reboots).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/flash_lib.sh"
DRIVER=${FLASH_DRIVER:?FLASH_DRIVER names the flash driver}
export UPDATE_CLOCK_MS_PER_S=1
work=$(t_tmpdir)
cp /bin/busybox /tmp/busybox
# Runs one driver operation: $res is its "result N" line, $out all it printed.
drv() { "$DRIVER" --log "$work/log" "$@" > "$work/out" 2>&1; res=$(tail -n 1 "$work/out"); out=$(cat "$work/out"); }
blk=0x20000

emu-flash reset
emu-tool clear
umount /var/runtime 2>/dev/null   # the configuration partition is erased below
fl_random "$work/pkg" 1048576 11

for c in "4 -p /dev/mtd4 64 kernel" "6 -o /dev/mtd6 63 ActiveX"; do
    set -- $c
    slot=$1 opt=$2 dev=$3 blocks=$4
    t_case "NAND $5 partition: erased whole, then nandwrite $opt from its start"
    emu-tool clear nandwrite
    drv write-part "$slot" "$work/pkg" 2 4096 300000 0x123456
    t_eq "result 0" "$res"
    t_eq "$opt $dev -g 4096 -l 300000 -m $work/pkg" "$(emu-tool args nandwrite 1 | paste -sd' ')" "nandwrite words"
    t_contains "$out" "/tmp/busybox flash_eraseall $dev"
    t_contains "$out" "Write flash over."
    t_true fl_same "$dev" 0 "$work/pkg" 4096 300000
    # The tool pads the last 2 KiB page; everything after it is erased.
    t_true fl_filled "$dev" 301056 $((blocks * blk - 301056))
done

t_case "NAND configuration partition: erased, never written"
/bin/busybox flash_eraseall /dev/mtd3 >/dev/null
fl_fill /dev/mtd3 0 "$work/pkg" 0 0x40000
emu-tool clear nandwrite
drv write-part 3 "$work/pkg" 2 0 300000 0
t_eq "result 0" "$res"
t_eq 0 "$(emu-tool count nandwrite)" "nandwrite calls"
t_contains "$out" "Write flash over."
t_true fl_filled /dev/mtd3 0 $((80 * blk))

t_case "NAND write tool that always fails: ten starts, then -1"
emu-tool clear nandwrite
emu-tool fail nandwrite always
drv write-part 4 "$work/pkg" 2 0 1000 0
emu-tool pass nandwrite
t_eq "result -1" "$res"
t_eq 10 "$(emu-tool count nandwrite)" "nandwrite starts"
t_eq 10 "$(grep -c 'NAND flash write failed\[' "$work/out")" "failures logged"
t_contains "$out" $'NAND flash write failed[9].\nNAND flash write final failed.'

t_case "NAND erase failure returns at once without a write"
emu-tool clear nandwrite
drv write-part /dev/mtdblock4 "$work/pkg" 2 0 1000 0
t_eq "result 1" "$res"
t_eq 0 "$(emu-tool count nandwrite)" "nandwrite calls"
t_contains "$out" "Erase flash failed."
t_eq 1 "$(grep -c '^/tmp/busybox flash_eraseall' "$work/out")" "erase commands"

t_case "preparation: one garbage-collector kill per MTD device, no unlock on NAND"
n=$(grep -c '^mtd' /proc/mtd)
drv count-mtd
t_eq "result $n" "$res"
drv kill-gc
want=$(for ((i = 0; i < n; i++)); do echo "kill cmd killall -9 jffs2_gcd_mtd$i"; done)
t_eq "$want" "$(grep '^kill cmd' "$work/out")" "kill commands in order"
drv unlock
t_eq "result 0" "$out" "unlock output"

t_case "preparation: a group B board remounts the configuration jffs2 read-only"
emu-flash reset
emu-board set board_type HXR-K200-C4@16
drv remount
emu-board reset
t_contains "$out" "remount config mtd as read-only"
t_true grep -q '^/dev/mtdblock3 /var/runtime jffs2 ro' /proc/mounts

t_case "NOR kernel: flashcp to the whole chip at the chip offset"
emu-flash reset --nor
fl_random "$work/norbase" 0x400000 12
/bin/busybox flashcp "$work/norbase" /dev/mtd0 >/dev/null
drv --layout 3 write-part 4 "$work/pkg" 1 4096 300000 0x270000
t_eq "result 0" "$res"
t_contains "$out" "/tmp/busybox flashcp -g 4096 -l 300000 -o 2555904 $work/pkg /dev/mtd0"
t_true fl_same /dev/mtd0 0x270000 "$work/pkg" 4096 300000
t_true fl_same /dev/mtd0 0 "$work/norbase" 0 0x270000
# Five 64 KiB blocks erased: the rest of the fifth is 0xff, the blocks after it are kept.
t_true fl_filled /dev/mtd0 $((0x270000 + 300000)) $((0x2c0000 - 0x270000 - 300000))
t_true fl_same /dev/mtd0 0x2c0000 "$work/norbase" 0x2c0000 $((0x400000 - 0x2c0000))

t_case "NOR direct image: the device's own tool, to the partition at its offset"
drv --layout 3 write-image /dev/mtd0 "$work/pkg" 1 0 70000 0x10000
t_eq "result 0" "$res"
t_contains "$out" "/bin/busybox flashcp -g 0 -l 70000 -o 65536 $work/pkg /dev/mtd0"
t_true fl_same /dev/mtd0 0x10000 "$work/pkg" 0 70000

t_case "NOR unlock asks the whole chip"
drv --layout 3 unlock
if [[ $out == *"unlock flash success!"* || $out == *"failed to unlock flash, error"* ]]; then
    t_eq 1 1
else
    t_fail "neither unlock message: $out"
fi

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
    pub=$1 size=$2
    t_case "environment re-sealed for $pub: both copies, own data, CRC over $size"
    fill_env 21 22
    drv env-reseal "$pub"
    t_eq "result 0" "$res"
    for d in "mtd2 env" "mtd7 bak"; do
        set -- $d
        t_true fl_crc_ok /dev/$1 "$size"
        t_true fl_same /dev/$1 4 "$work/$2" 4 $((size - 4))
        [ "$size" = 0x80000 ] || t_true fl_same /dev/$1 "$size" "$work/$2" "$size" $((0x80000 - size))
    done
done

t_case "environment decision with the running boot loader's revision"
tag=GHXRV610R205B07
for c in "$tag|V2.21.00|U-58|result 1|Image need to update env" \
         "${tag}.7|V2.22.14|U-58|result 1|Image need to update env" \
         "$tag|V2.23.01|U-57|result 1|Local need to update env" \
         "EHXRV610R101B12|V2.22.15|U-58|result 0|" \
         "GHXRV610R205B0|V2.21.00|U-00|result 0|"; do
    IFS='|' read -r inner pub rev want msg <<<"$c"
    emu-board set uboot_rev "$rev"
    drv env-need "$inner" "$pub"
    t_eq "$want" "$res" "$inner $pub $rev"
    [ -z "$msg" ] || t_contains "$out" "$msg"
done
emu-board hide uboot_rev
drv env-need "$tag" V2.23.01
t_eq "result 0" "$res" "revision unreadable"
emu-board restore

t_case "environment without /dev/mtd7: stops before anything is read or erased"
fill_env 23 24
rm -f /dev/mtd7
drv env-reseal V2.22.15
t_eq "result -1" "$res"
t_contains "$out" "Failed to open /dev/mtd7"
t_true fl_same /dev/mtd2 0 "$work/env" 0 0x80000

t_case "environment cut after the first device: the first copy is complete and valid"
emu-flash reset --bad-blocks mtd7:0
fl_random "$work/env" 0x80000 25
fl_fill /dev/mtd2 0 "$work/env" 0 0x80000
drv env-reseal V2.22.15
t_eq "result -1" "$res"
t_contains "$out" "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1"
t_true fl_crc_ok /dev/mtd2 0x20000
t_true fl_same /dev/mtd2 4 "$work/env" 4 $((0x20000 - 4))

t_done
