#!/bin/bash
# Direct image loading on the recorder: images fetched from TFTP and FTP servers on the
# loopback and written to their partitions; refused images leave the partition untouched.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/flash_lib.sh"
DRIVER=${FLASH_DRIVER:?FLASH_DRIVER names the flash driver}
export UPDATE_CLOCK_MS_PER_S=1
work=$(t_tmpdir)
drv() { "$DRIVER" --log "$work/log" "$@" > "$work/out" 2>&1; res=$(tail -n 1 "$work/out"); out=$(cat "$work/out"); }
blk=0x20000
TFTP=0 FTP=1 LOCAL=3 UIMAGE=1 ACTIVEX=0x20 CONFIG=8

emu-flash reset
emu-tool clear
mkdir -p "$work/tftp/fw" "$work/ftp"
fl_random "$work/tftp/fw/uImage" 500000 31
emu-serve tftp "$work/tftp" >/dev/null

t_case "TFTP kernel image with a path: fetched to /tmp/uImage, erased and written with -p"
rm -f /tmp/uImage
drv load-image $TFTP $UIMAGE 127.0.0.1 /fw "" ""
t_eq "result 0" "$res"
t_cmp "$work/tftp/fw/uImage" /tmp/uImage
t_eq "-p /dev/mtd4 -g 0 -l 500000 -m /tmp/uImage" "$(emu-tool args nandwrite 1 | paste -sd' ')" "nandwrite words"
t_contains "$out" "/bin/busybox flash_eraseall /dev/mtd4"
t_true fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000
t_true fl_filled /dev/mtd4 501760 $((64 * blk - 501760))
t_file_contains "$work/log" "loading cmd: tftp -g -r /fw/uImage -l /tmp/uImage 127.0.0.1 -b 8192"
t_file_contains "$work/log" "loading done!"

t_case "an image the server lacks: three attempts, then -1 with the partition untouched"
emu-tool clear nandwrite
rm -f /tmp/uImage
drv load-image $TFTP $UIMAGE 127.0.0.1 /none "" ""
t_eq "result -1" "$res"
t_contains "$out" "load image file failed! please try again!"
t_eq 3 "$(grep -c 'tftp: ' "$work/out")" "fetch attempts"
t_eq 0 "$(emu-tool count nandwrite)" "nandwrite calls"
t_lacks "$out" "flash_eraseall"
t_true fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000

t_case "a missing local image is refused before anything is erased"
rm -f /tmp/uImage
drv load-image $LOCAL $UIMAGE "" - "" ""
t_eq "result -1" "$res"
t_contains "$out" "image file /tmp/uImage cannot be read"
t_lacks "$out" "flash_eraseall"
t_true fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000

t_case "the configuration alone is no direct image"
drv load-image $TFTP $CONFIG 127.0.0.1 - "" ""
t_eq "result -1" "$res"
t_contains "$out" "not support this type, please check you param!"

t_case "FTP ActiveX image written with -o, the password never shown"
fl_random "$work/ftp/activex.img" 200000 32
emu-serve ftp "$work/ftp" operator 'pa55 word' >/dev/null
emu-tool clear nandwrite
drv load-image $FTP $ACTIVEX 127.0.0.1 - operator 'pa55 word'
t_eq "result 0" "$res"
t_eq "-o /dev/mtd6 -g 0 -l 200000 -m /tmp/activex.img" "$(emu-tool args nandwrite 1 | paste -sd' ')" "nandwrite words"
t_true fl_same /dev/mtd6 0 "$work/ftp/activex.img" 0 200000
t_file_contains "$work/log" "loading cmd: ftp://operator:******@127.0.0.1/activex.img to /tmp/activex.img"
t_lacks "$(cat "$work/log")" "pa55" "log"
t_lacks "$out" "pa55" "console"

emu-serve stop all
t_done
