#!/bin/bash
# Direct image loading on the recorder: images fetched from TFTP and FTP servers on the
# loopback and written to their partitions; refused images leave the partition untouched.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ ! -f "$here/lib.sh" ] || . "$here/lib.sh"
. "$here/flash_lib.sh"
set +e
DRIVER=${FLASH_DRIVER:?FLASH_DRIVER names the flash driver}
export UPDATE_CLOCK_MS_PER_S=1
work=$(mktemp -d /tmp/flash_direct.XXXXXX)
drv() { "$DRIVER" --log "$work/log" "$@" > "$work/out" 2>&1; tail -n 1 "$work/out"; }
blk=0x20000
TFTP=0 FTP=1 LOCAL=3 UIMAGE=1 ACTIVEX=0x20 CONFIG=8

emu-flash reset
emu-tool clear
mkdir -p "$work/tftp/fw" "$work/ftp"
fl_random "$work/tftp/fw/uImage" 500000 31
emu-serve tftp "$work/tftp" >/dev/null

# TFTP with a path: /fw/uImage fetched to /tmp/uImage, erased and written with -p.
rm -f /tmp/uImage
fl_eq "tftp kernel: result" "result 0" "$(drv load-image $TFTP $UIMAGE 127.0.0.1 /fw "" "")"
fl_check "tftp kernel: fetched" cmp -s "$work/tftp/fw/uImage" /tmp/uImage
fl_eq "tftp kernel: nandwrite words" "-p /dev/mtd4 -g 0 -l 500000 -m /tmp/uImage" "$(emu-tool args nandwrite 1 | paste -sd' ')"
fl_check "tftp kernel: in flash" fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000
fl_check "tftp kernel: rest erased" fl_filled /dev/mtd4 500000 $((64 * blk - 500000)) 0xff
fl_has "tftp kernel: fetch logged" "$(cat "$work/log")" "loading cmd: tftp -g -r /fw/uImage -l /tmp/uImage 127.0.0.1 -b 8192"
fl_has "tftp kernel: fetch done" "$(cat "$work/log")" "loading done!"
fl_has "tftp kernel: erased with the device's tool" "$(cat "$work/out")" "/bin/busybox flash_eraseall /dev/mtd4"

# The image missing on the server: three attempts, then -1 with the partition untouched.
emu-tool clear nandwrite
rm -f /tmp/uImage
fl_eq "tftp missing image: result" "result -1" "$(drv load-image $TFTP $UIMAGE 127.0.0.1 /none "" "")"
fl_has "tftp missing image: message" "$(cat "$work/out")" "load image file failed! please try again!"
fl_eq "tftp missing image: no write" 0 "$(emu-tool count nandwrite)"
fl_check "tftp missing image: partition untouched" fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000

# A local image that is not there is refused before anything is erased.
rm -f /tmp/uImage
fl_eq "local missing image: result" "result -1" "$(drv load-image $LOCAL $UIMAGE "" - "" "")"
fl_has "local missing image: message" "$(cat "$work/out")" "image file /tmp/uImage cannot be read"
fl_lacks "local missing image: no erase" "$(cat "$work/out")" "flash_eraseall"
fl_check "local missing image: partition untouched" fl_same /dev/mtd4 0 "$work/tftp/fw/uImage" 0 500000

fl_eq "configuration alone: result" "result -1" "$(drv load-image $TFTP $CONFIG 127.0.0.1 - "" "")"
fl_has "configuration alone: message" "$(cat "$work/out")" "not support this type, please check you param!"

# FTP: ActiveX image with -o; the password never shows.
fl_random "$work/ftp/activex.img" 200000 32
emu-serve ftp "$work/ftp" operator 'pa55 word' >/dev/null
emu-tool clear nandwrite
fl_eq "ftp activex: result" "result 0" "$(drv load-image $FTP $ACTIVEX 127.0.0.1 - operator 'pa55 word')"
fl_eq "ftp activex: nandwrite words" "-o /dev/mtd6 -g 0 -l 200000 -m /tmp/activex.img" "$(emu-tool args nandwrite 1 | paste -sd' ')"
fl_check "ftp activex: in flash" fl_same /dev/mtd6 0 "$work/ftp/activex.img" 0 200000
fl_has "ftp activex: masked command" "$(cat "$work/log")" "loading cmd: ftpget -u operator -p ****** 127.0.0.1 /tmp/activex.img activex.img"
fl_lacks "ftp activex: no password in the log" "$(cat "$work/log")" "pa55"
fl_lacks "ftp activex: no password on the console" "$(cat "$work/out")" "pa55"

emu-serve stop all
rm -rf "$work"
fl_summary
