#!/bin/bash
# flashcp and flash_eraseall on the recorder's MTD devices: mtdram (NOR) and nandsim (NAND).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/flash_lib.sh"
BB=/bin/busybox
work=$(t_tmpdir)
# Runs an applet: $rc, $out, $err, and the exact standard output in $work/o.
ap() { t_run "$@"; rc=$t_rc out=$t_out err=$t_err; cp "$t_outf" "$work/o"; }
usage="Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset"

emu-flash reset --nor --nor-size 1024 --nor-erase 64
fl_random "$work/src" 300000 1
fl_random "$work/base" 1048576 2

t_case "flashcp copies a whole file when no length is given"
ap $BB flashcp "$work/base" /dev/mtd0
t_eq 0 "$rc" "status"
t_true fl_same /dev/mtd0 0 "$work/base" 0 1048576

t_case "flashcp copies a region of a larger file to an offset, erasing only the blocks it covers"
ap $BB flashcp -g 1000 -l 200000 -o 0x20000 "$work/src" /dev/mtd0
t_eq 0 "$rc" "status"
t_eq "" "$err" "standard error"
t_contains "$out" $'\rErasing block: 4/4 (100%) \n' "progress"
t_lacks "$out" "5/4"
t_true fl_same /dev/mtd0 0x20000 "$work/src" 1000 200000
t_true fl_filled /dev/mtd0 $((0x20000 + 200000)) $((0x60000 - 0x20000 - 200000))
t_true fl_same /dev/mtd0 0 "$work/base" 0 0x20000
t_true fl_same /dev/mtd0 0x60000 "$work/base" 0x60000 $((0x100000 - 0x60000))

t_case "flashcp erases length / erasesize blocks, one more for one byte more"
for c in "131072 2" "131073 3"; do
    set -- $c
    head -c "$1" "$work/base" > "$work/part"
    ap $BB flashcp "$work/part" /dev/mtd0
    t_eq 0 "$rc" "status for $1 bytes"
    t_contains "$out" $'\rErasing block: '"$2/$2 (100%) "$'\n' "progress for $1 bytes"
    t_lacks "$out" "$(($2 + 1))/$2"
    t_true fl_same /dev/mtd0 0 "$work/part" 0 "$1"
done

t_case "flashcp with an empty file and no length erases and writes nothing"
$BB flashcp "$work/base" /dev/mtd0 >/dev/null 2>&1
: > "$work/empty"
ap $BB flashcp "$work/empty" /dev/mtd0
t_eq 0 "$rc" "status"
printf '\n\n\n' > "$work/expect"
t_cmp "$work/expect" "$work/o"
t_true fl_same /dev/mtd0 0 "$work/base" 0 1048576

t_case "flashcp of 10000 bytes: one block, two chunks, the progress lines"
ap $BB flashcp -l 10000 "$work/src" /dev/mtd0
t_eq 0 "$rc" "status"
printf '\rErasing block: 1/1 (100%%) \n\rWriting kb: 0/9 (0%%) \rWriting kb: 8/9 (88%%) \n\rVerifying kb: 0/9 (0%%) \rVerifying kb: 8/9 (88%%) \n' > "$work/expect"
t_cmp "$work/expect" "$work/o"
t_true fl_same /dev/mtd0 0 "$work/src" 0 10000

t_case "flashcp to an offset off the block boundary fails at the first erase"
ap $BB flashcp -o 0x1000 "$work/src" /dev/mtd0
t_eq 1 "$rc" "status"
t_eq "update: erase error at 0x1000 on /dev/mtd0 (error Invalid argument)" "$err"
t_lacks "$out" "Writing"
t_lacks "$out" "2/"

t_case "flashcp refuses -v and -h with the usage text"
for opt in -v -h; do
    ap $BB flashcp $opt "$work/src" /dev/mtd0
    t_eq 1 "$rc" "status of $opt"
    t_eq "$usage" "$err" "message of $opt"
done

t_case "flashcp refuses a regular file as not an MTD device"
cp "$work/base" "$work/plain"
ap $BB flashcp "$work/src" "$work/plain"
t_eq 1 "$rc" "status"
t_eq "update: $work/plain is not a MTD flash device" "$err"
t_cmp "$work/base" "$work/plain"

t_case "flash_eraseall on NOR erases every block without a bad-block message"
ap $BB flash_eraseall /dev/mtd0
t_eq 0 "$rc" "status"
t_eq "" "$err" "standard error"
t_lacks "$out" "Skipping"
t_true fl_filled /dev/mtd0 0 1048576

t_case "flash_eraseall shows 0, 25, 50, 75 and 100 percent on a 4-block device"
emu-flash reset --nor --nor-size 256 --nor-erase 64
ap $BB flash_eraseall /dev/mtd0
t_eq 0 "$rc" "status"
printf '\rErasing 64 Kibyte @ 0 -  0%% complete.\rErasing 64 Kibyte @ 10000 - 25%% complete.\rErasing 64 Kibyte @ 20000 - 50%% complete.\rErasing 64 Kibyte @ 30000 - 75%% complete.\rErasing 64 Kibyte @ 40000 - 100%% complete.\n' > "$work/expect"
t_cmp "$work/expect" "$work/o"

t_case "flash_eraseall on NAND skips the bad blocks and erases the rest"
emu-flash reset --bad-blocks mtd4:1,mtd4:3
fl_random "$work/nand" $((8 * 0x20000)) 3
for b in 0 2 4 5 6 7; do fl_fill /dev/mtd4 $((b * 0x20000)) "$work/nand" $((b * 0x20000)) 0x20000; done
t_true fl_same /dev/mtd4 0x40000 "$work/nand" 0x40000 0x20000
ap $BB flash_eraseall /dev/mtd4
t_eq 0 "$rc" "status"
t_eq "" "$err" "standard error"
t_contains "$out" $'update: \nSkipping bad block at 0x00020000\n'
t_contains "$out" $'update: \nSkipping bad block at 0x00060000\n'
t_eq 2 "$(grep -c Skipping "$work/o")" "skipped blocks"
t_contains "$(cat "$work/o"; echo x)" $'@ 800000 - 100% complete.\nx'
t_true fl_erased_except /dev/mtd4 0x20000 64 1 3

t_case "flash_eraseall refuses what is no MTD character device"
ap $BB flash_eraseall "$work/plain"
t_eq 1 "$rc" "status for a regular file"
t_eq "update: $work/plain: not a char device" "$err"
ap $BB flash_eraseall /dev/mtdblock4
t_eq 1 "$rc" "status for a block device"
t_eq "update: /dev/mtdblock4: not a char device" "$err"
ap $BB flash_eraseall /dev/null
t_eq 1 "$rc" "status for /dev/null"
t_eq "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)" "$err"

t_done
