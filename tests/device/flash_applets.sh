#!/bin/bash
# flashcp and flash_eraseall on the recorder's MTD devices: mtdram (NOR) and nandsim (NAND).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ ! -f "$here/lib.sh" ] || . "$here/lib.sh"
. "$here/flash_lib.sh"
set +e
BB=/bin/busybox
work=$(mktemp -d /tmp/flash_applets.XXXXXX)
run() { # OUT ERR CMD...: runs CMD, stdout to OUT, stderr to ERR, prints the status
    local out=$1 err=$2; shift 2
    "$@" >"$out" 2>"$err"
    echo $?
}

# --- flashcp on NOR: 1 MiB, 64 KiB blocks
emu-flash reset --nor --nor-size 1024 --nor-erase 64
fl_random "$work/src" 300000 1
fl_random "$work/base" 1048576 2
st=$(run "$work/o" "$work/e" $BB flashcp "$work/base" /dev/mtd0)
fl_eq "flashcp: whole file without -l" 0 "$st"
fl_check "flashcp: whole file in flash" fl_same /dev/mtd0 0 "$work/base" 0 1048576

# 200000 bytes from 1000 to 0x20000: blocks 0x20000..0x5ffff erased, the rest kept.
st=$(run "$work/o" "$work/e" $BB flashcp -g 1000 -l 200000 -o 0x20000 "$work/src" /dev/mtd0)
fl_eq "flashcp region: status" 0 "$st"
fl_eq "flashcp region: nothing on stderr" "" "$(cat "$work/e")"
fl_check "flashcp region: written" fl_same /dev/mtd0 0x20000 "$work/src" 1000 200000
fl_check "flashcp region: rest of last block erased" fl_filled /dev/mtd0 $((0x20000 + 200000)) $((0x60000 - 0x20000 - 200000)) 0xff
fl_check "flashcp region: block before kept" fl_same /dev/mtd0 0 "$work/base" 0 0x20000
fl_check "flashcp region: blocks after kept" fl_same /dev/mtd0 0x60000 "$work/base" 0x60000 $((0x100000 - 0x60000))
fl_has "flashcp region: 4 blocks erased" "$(cat "$work/o")" $'\rErasing block: 4/4 (100%) \n'
fl_lacks "flashcp region: no fifth block" "$(cat "$work/o")" "5/4"

# Block counts.
for c in "131072 2" "131073 3"; do
    set -- $c
    head -c "$1" "$work/base" > "$work/part"
    st=$(run "$work/o" "$work/e" $BB flashcp "$work/part" /dev/mtd0)
    fl_eq "flashcp $1 bytes: status" 0 "$st"
    fl_has "flashcp $1 bytes: $2 blocks" "$(cat "$work/o")" $'\rErasing block: '"$2/$2 (100%) "$'\n'
    fl_check "flashcp $1 bytes: written" fl_same /dev/mtd0 0 "$work/part" 0 "$1"
done
: > "$work/empty"
$BB flashcp "$work/base" /dev/mtd0 >/dev/null 2>&1
st=$(run "$work/o" "$work/e" $BB flashcp "$work/empty" /dev/mtd0)
fl_eq "flashcp empty file: status" 0 "$st"
fl_eq "flashcp empty file: output" "$(printf '\n\n\nx')" "$(cat "$work/o"; echo x)"
fl_check "flashcp empty file: flash kept" fl_same /dev/mtd0 0 "$work/base" 0 1048576

# The 10000-byte case with 64 KiB blocks.
st=$(run "$work/o" "$work/e" $BB flashcp -l 10000 "$work/src" /dev/mtd0)
fl_eq "flashcp 10000: status" 0 "$st"
fl_eq "flashcp 10000: progress" \
    "$(printf '\rErasing block: 1/1 (100%%) \n\rWriting kb: 0/9 (0%%) \rWriting kb: 8/9 (88%%) \n\rVerifying kb: 0/9 (0%%) \rVerifying kb: 8/9 (88%%) \nx')" \
    "$(cat "$work/o"; echo x)"
fl_check "flashcp 10000: written" fl_same /dev/mtd0 0 "$work/src" 0 10000

# Refusals.
usage="Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset"
st=$(run "$work/o" "$work/e" $BB flashcp -o 0x1000 "$work/src" /dev/mtd0)
fl_eq "flashcp unaligned offset: status" 1 "$st"
fl_eq "flashcp unaligned offset: message" "update: erase error at 0x1000 on /dev/mtd0 (error Invalid argument)" "$(cat "$work/e")"
fl_lacks "flashcp unaligned offset: fails at the first erase" "$(cat "$work/o")" "Writing"
for opt in -v -h; do
    st=$(run "$work/o" "$work/e" $BB flashcp $opt "$work/src" /dev/mtd0)
    fl_eq "flashcp $opt: status" 1 "$st"
    fl_eq "flashcp $opt: usage" "$usage" "$(cat "$work/e")"
done
cp "$work/base" "$work/plain"
st=$(run "$work/o" "$work/e" $BB flashcp "$work/src" "$work/plain")
fl_eq "flashcp to a regular file: status" 1 "$st"
fl_eq "flashcp to a regular file: message" "update: $work/plain is not a MTD flash device" "$(cat "$work/e")"
fl_check "flashcp to a regular file: file kept" cmp -s "$work/base" "$work/plain"

# --- flash_eraseall on NOR: no bad-block check, every block erased, silently.
st=$(run "$work/o" "$work/e" $BB flash_eraseall /dev/mtd0)
fl_eq "eraseall NOR: status" 0 "$st"
fl_eq "eraseall NOR: nothing on stderr" "" "$(cat "$work/e")"
fl_lacks "eraseall NOR: no skipped block" "$(cat "$work/o")" "Skipping"
fl_check "eraseall NOR: all 0xff" fl_filled /dev/mtd0 0 1048576 0xff

emu-flash reset --nor --nor-size 256 --nor-erase 64
st=$(run "$work/o" "$work/e" $BB flash_eraseall /dev/mtd0)
fl_eq "eraseall 4 blocks: progress" \
    "$(printf '\rErasing 64 Kibyte @ 0 -  0%% complete.\rErasing 64 Kibyte @ 10000 - 25%% complete.\rErasing 64 Kibyte @ 20000 - 50%% complete.\rErasing 64 Kibyte @ 30000 - 75%% complete.\rErasing 64 Kibyte @ 40000 - 100%% complete.\nx')" \
    "$(cat "$work/o"; echo x)"

# --- flash_eraseall on NAND with bad blocks 1 and 3 of mtd4 (offsets 0x20000, 0x60000).
emu-flash reset --bad-blocks mtd4:1,mtd4:3
fl_random "$work/nand" $((8 * 0x20000)) 3
for b in 0 2 4 5 6 7; do fl_fill /dev/mtd4 $((b * 0x20000)) "$work/nand" $((b * 0x20000)) 0x20000; done
fl_check "eraseall NAND: pattern in place" fl_same /dev/mtd4 0 "$work/nand" 0 0x20000
st=$(run "$work/o" "$work/e" $BB flash_eraseall /dev/mtd4)
fl_eq "eraseall NAND: status" 0 "$st"
fl_eq "eraseall NAND: nothing on stderr" "" "$(cat "$work/e")"
fl_has "eraseall NAND: skips 0x20000" "$(cat "$work/o")" $'update: \nSkipping bad block at 0x00020000\n'
fl_has "eraseall NAND: skips 0x60000" "$(cat "$work/o")" $'update: \nSkipping bad block at 0x00060000\n'
fl_eq "eraseall NAND: two skips" 2 "$(grep -c Skipping "$work/o")"
fl_check "eraseall NAND: every good block 0xff" fl_erased_except /dev/mtd4 0x20000 64 1 3
fl_has "eraseall NAND: ends at 100%" "$(cat "$work/o"; echo x)" $'@ 800000 - 100% complete.\nx'

# Refusals.
st=$(run "$work/o" "$work/e" $BB flash_eraseall "$work/plain")
fl_eq "eraseall regular file: status" 1 "$st"
fl_eq "eraseall regular file: message" "update: $work/plain: not a char device" "$(cat "$work/e")"
st=$(run "$work/o" "$work/e" $BB flash_eraseall /dev/mtdblock4)
fl_eq "eraseall block device: status" 1 "$st"
fl_eq "eraseall block device: message" "update: /dev/mtdblock4: not a char device" "$(cat "$work/e")"
st=$(run "$work/o" "$work/e" $BB flash_eraseall /dev/null)
fl_eq "eraseall no MTD: message" "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)" "$(cat "$work/e")"

rm -rf "$work"
fl_summary
