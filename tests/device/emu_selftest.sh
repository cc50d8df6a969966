#!/bin/bash
# Self-test of the emulated recorder, run inside it:
#   emu/nvr-emu run --board-type HXR510-04M --bad-blocks 200,mtd4:3 -- bash tests/device/emu_selftest.sh
# The two options are part of the test: the checks below expect them.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

mtdctl=$here/mtdctl.py
block=131072

# ---------------------------------------------------------------- flash

t_case "NAND partitions mtd0..mtd8 have the family-8 sizes"
expected="mtd0: 00020000 00020000
mtd1: 000c0000 00020000
mtd2: 00080000 00020000
mtd3: 00a00000 00020000
mtd4: 00800000 00020000
mtd5: 06140000 00020000
mtd6: 007e0000 00020000
mtd7: 00080000 00020000
mtd8: 00300000 00020000"
t_eq "$expected" "$(awk 'NR > 1 {print $1, $2, $3}' /proc/mtd)" "/proc/mtd"
for n in 0 1 2 3 4 5 6 7 8; do
    [ -c /dev/mtd$n ] || t_fail "no character device /dev/mtd$n"
done

t_case "nandsim answers MEMGETINFO as 2 KiB-page NAND"
t_run python3 "$mtdctl" info /dev/mtd4
t_contains "$t_out" "type=4 " "MEMGETINFO"
t_contains "$t_out" "size=8388608 erasesize=131072 writesize=2048 " "MEMGETINFO"

# isbad DEVICE BLOCK=WANT...: MEMGETBADBLOCK answers WANT for each block
isbad() {
    local dev=$1 b offsets=() wants=()
    shift
    for b in "$@"; do offsets+=($((${b%=*} * block))); wants+=("${b#*=}"); done
    t_run python3 "$mtdctl" isbad "$dev" "${offsets[@]}"
    t_eq "${wants[*]}" "$(echo $t_out)" "bad flags of $dev blocks ${*%%=*}"
}

t_case "MEMGETBADBLOCK reports the blocks given with --bad-blocks, and only those"
# chip block 200 is block 45 of mtd5, which starts at chip block 155
isbad /dev/mtd5 45=1 44=0 46=0 0=0
isbad /dev/mtd4 3=1 2=0 4=0 0=0

t_case "config file system: jffs2 from /dev/mtdblock3 at /var/runtime, with log/"
t_eq "/dev/mtdblock3 jffs2" "$(awk '$2 == "/var/runtime" {print $1, $3}' /proc/mounts)" "mount"
t_true test -d /var/runtime/log
t_eq "tmpfs tmpfs" "$(stat -f -c %T /tmp /var/log | xargs)" "/tmp and /var/log file systems"

t_case "nandwrite -p DEV -g OFF -l LEN -m FILE writes the region from the partition start, past a bad block"
d=$(t_tmpdir)
head -c 1500000 /dev/urandom > "$d/image"
off=12345 len=$((4 * block + 777))  # 5 blocks' worth; block 3 of mtd4 is bad
t_true flash_erase -q /dev/mtd4 0 0
t_true nandwrite -p /dev/mtd4 -g $off -l $len -m "$d/image"
tail -c +$((off + 1)) "$d/image" | head -c $len > "$d/region"
nanddump -q --bb=skipbad -l $((6 * block)) -f "$d/dump" /dev/mtd4 2>/dev/null
head -c $len "$d/dump" > "$d/dump.region"
t_cmp "$d/region" "$d/dump.region"
# the last page is padded with erased bytes
t_eq "ff ff ff ff" "$(tail -c +$((len + 1)) "$d/dump" | head -c 4 | od -An -tx1 | xargs)" "padding"
# raw: block 3 untouched, block 4 holds the region's fourth block
dd if=/dev/mtd4 bs=$block skip=4 count=1 2>/dev/null | head -c 4096 > "$d/raw4"
tail -c +$((off + 3 * block + 1)) "$d/image" | head -c 4096 > "$d/want4"
t_cmp "$d/want4" "$d/raw4"
t_eq "-o /dev/mtd4 -g 1 -l 2 -m x" "$(nandwrite -o /dev/mtd4 -g 1 -l 2 -m x 2>/dev/null; emu-tool calls nandwrite | tail -n1)" "recorded call"

t_case "nandwrite stand-in refuses bad options and fails on demand"
t_status 2 nandwrite /dev/mtd4 -g 0 -l 10 -m "$d/image"
t_status 2 nandwrite -p /dev/mtd4 -g x -l 10 -m "$d/image"
t_status 1 nandwrite -p /dev/mtd4 -g 1499999 -l 10 -m "$d/image"
emu-tool fail nandwrite 2 5
t_status 5 nandwrite -p /dev/mtd4 -g 0 -l 10 -m "$d/image"
t_status 5 nandwrite -p /dev/mtd4 -g 0 -l 10 -m "$d/image"
t_true flash_erase -q /dev/mtd4 0 1
t_status 0 nandwrite -p /dev/mtd4 -g 0 -l 10 -m "$d/image"

t_case "emu-flash reset gives a fresh chip with the bad blocks asked for"
printf 'keep me' > /var/runtime/log/marker
t_true flash_erase -q /dev/mtd6 0 1
printf 'written' | dd of=/dev/mtd6 bs=2048 conv=sync 2>/dev/null
t_eq "written" "$(head -c 7 /dev/mtd6)" "before reset"
t_true emu-flash reset --bad-blocks mtd6:2
t_eq "ff ff ff ff ff ff ff" "$(head -c 7 /dev/mtd6 | od -An -tx1 | xargs)" "after reset"
t_false test -e /var/runtime/log/marker
t_true test -d /var/runtime/log
isbad /dev/mtd6 2=1 1=0
isbad /dev/mtd5 45=0
isbad /dev/mtd4 3=0
t_status 1 emu-flash reset --bad-blocks mtd1:6
t_status 1 emu-flash reset --bad-blocks 1024
t_eq 155 "$(emu-flash block mtd5:0)" "first block of mtd5"

t_case "NOR variant: one whole-chip RAM device mtd0, byte-writable"
t_true emu-flash reset --nor
t_eq "mtd0: 02000000 00010000" "$(awk 'NR > 1 {print $1, $2, $3}' /proc/mtd)" "/proc/mtd"
t_run python3 "$mtdctl" info /dev/mtd0
t_contains "$t_out" "type=1 " "MEMGETINFO"
t_contains "$t_out" "writesize=1 " "MEMGETINFO"
printf 'abc' | dd of=/dev/mtd0 bs=1 seek=5 conv=notrunc 2>/dev/null
t_eq "ff ff 61 62 63 ff" "$(dd if=/dev/mtd0 bs=1 skip=3 count=6 2>/dev/null | od -An -tx1 | xargs)" "bytes 3..8"
t_run python3 "$mtdctl" erase /dev/mtd0 100 65536
t_eq "1 EINVAL" "$t_rc $t_out" "unaligned MEMERASE"
t_true test -d /var/runtime/log
t_true emu-flash reset --bad-blocks 200,mtd4:3
t_eq 9 "$(grep -c '^mtd' /proc/mtd)" "NAND devices back"

t_case "another NAND family's chip within the boot; a NOR family's needs its own boot"
t_true emu-flash reset --family 2 --bad-blocks mtd5:1
t_eq "mtd0: 00010000 00010000|mtd4: 001b0000 00010000|mtd9: 00ff0000 00010000" \
    "$(awk '$1 ~ /^mtd(0|4|9):/ {print $1, $2, $3}' /proc/mtd | paste -sd'|')" "family 2's devices"
block=65536 isbad /dev/mtd5 1=1 0=0
t_true test -d /var/runtime/log
t_status 2 emu-flash reset --family 3
t_contains "$t_err" "boot the recorder with --family of a NOR board"
t_status 2 emu-flash reset --family 12
t_true emu-flash reset --bad-blocks 200,mtd4:3
t_eq 9 "$(grep -c '^mtd' /proc/mtd)" "family 8's devices back"

# ---------------------------------------------------------------- board files

t_case "board identity from the runner and at run time through emu-board"
t_eq "HXR510-04M" "$(cat /proc/board_type)" "board type from --board-type"
t_eq "U-Boot 2010.06-58 (emulated)" "$(cat /proc/uboot_rev)" "default u-boot revision"
t_true emu-board set board_type HXR-K200-C4@16
t_eq "HXR-K200-C4@16" "$(cat /proc/board_type)" "board type after set"
t_eq "$(printf 'HXR-K200-C4@16\n' | od -An -tx1)" "$(od -An -tx1 /proc/board_type)" "bytes with the newline"
t_true emu-board set-raw uboot_rev "U-Boot 57"
t_eq "$(printf 'U-Boot 57' | od -An -tx1)" "$(od -An -tx1 /proc/uboot_rev)" "raw value, no newline"
t_true emu-board set-raw board_type ""
t_eq 0 "$(wc -c < /proc/board_type)" "empty board type"

t_case "missing and unreadable board files"
t_true emu-board hide board_type nvram
t_false test -e /proc/board_type
t_false test -e /proc/nvram
t_true test -e /proc/uboot_rev
t_true emu-board break uboot_rev
t_true test -e /proc/uboot_rev
t_false cat /proc/uboot_rev
t_contains "$t_err" "Input/output error" "cat's error"
t_true emu-board restore
t_true cat /proc/board_type /proc/nvram /proc/uboot_rev

t_case "/proc/nvram holds several lines, found by grep"
d=$(t_tmpdir)
printf 'DEVICE_SERIAL_NUMBER:SN123\nMAC_ADDRESS:00:11:22:33:44:55\nBOARD_SERIAL_NUMBER:B9\nEXTRA:x y z\n' > "$d/nvram"
t_true emu-board set nvram "$d/nvram"
t_cmp "$d/nvram" /proc/nvram
t_eq "MAC_ADDRESS:00:11:22:33:44:55" "$(cat /proc/nvram | grep MAC_ADDRESS)" "grep"

t_case "emu-board reset restores the boot's identity and files"
printf 'PUB:X\n' > /.version
t_true emu-board reset
t_eq "HXR510-04M" "$(cat /proc/board_type)" "board type"
t_eq "U-Boot 2010.06-58 (emulated)" "$(cat /proc/uboot_rev)" "u-boot revision"
t_cmp "$NVR_EMU_DIR/guest/defaults/version" /.version
t_cmp "$NVR_EMU_DIR/guest/defaults/devcap.xml" /var/devcap/devcap.xml
t_cmp "$NVR_EMU_DIR/guest/defaults/nvram" /proc/nvram

t_case "emu-board version and devcap replace and remove the files"
d=$(t_tmpdir)
printf 'INN:ABC\n' > "$d/v"
t_true emu-board version "$d/v"
t_cmp "$d/v" /.version
t_true emu-board version -
t_false test -e /.version
printf '<DeviceCapability/>\n' > "$d/x"
t_true emu-board devcap "$d/x"
t_cmp "$d/x" /var/devcap/devcap.xml
t_true emu-board reset

# ---------------------------------------------------------------- reboots

t_case "'r' to /proc/rmc/test and SIGTERM to process 1 are recorded as reboot requests"
t_true emu-board reset-reboots
t_eq "sigterm 0
rmc 0
command 0" "$(emu-board reboots)" "before"
printf r > /proc/rmc/test
echo r > /proc/rmc/test
printf x > /proc/rmc/test
kill -TERM 1
for i in $(seq 1200); do grep -q '^sigterm 1$' <(emu-board reboots) && break; sleep 0.05; done
reboot
t_eq "sigterm 1
rmc 2
command 1" "$(emu-board reboots)" "after"
t_true kill -0 1
t_true emu-board reset-reboots
t_eq "sigterm 0
rmc 0
command 0" "$(emu-board reboots)" "after reset-reboots"

t_case "the processes named daemon and core run, stop with killall, start again"
t_true pidof daemon
t_true pidof core
t_true killall daemon core
for i in $(seq 1200); do pidof daemon >/dev/null || pidof core >/dev/null || break; sleep 0.05; done
t_false pidof daemon
t_false pidof core
t_status 1 emu-board daemons status
t_true emu-board daemons start
t_true pidof daemon
t_true pidof core

t_case "the command starts as a test runner would start it: default signals, pipes, no terminal"
t_eq "0000000000000000 0000000000000000" "$(awk '/^Sig(Ign|Blk):/ {print $2}' /proc/self/status | xargs)" "ignored and blocked signals"
t_false test -t 0
t_false test -t 1
t_false test -t 2
t_eq init "$(cat /proc/1/comm)" "process 1"

t_case "tools by name: tftp and ftpget are Debian's busybox; /bin/busybox is the program under test"
bb=/usr/lib/nvr-emu/busybox
t_eq "$bb" "$(readlink -f "$(command -v tftp)")" "tftp"
t_eq "$bb" "$(readlink -f "$(command -v ftpget)")" "ftpget"
if [ -n "${NVR_UPDATE_BIN:-}" ]; then
    t_cmp "$NVR_UPDATE_BIN" /bin/busybox
else
    t_note "run without an update program: /bin/busybox stays Debian's"
    t_cmp "$bb" /bin/busybox
fi
t_eq /usr/sbin/nandwrite "$(command -v nandwrite)" "nandwrite on PATH"
t_false test -e /tmp/reboot

# ---------------------------------------------------------------- stand-ins

t_case "loadtools and flash_tool record each call with a copy of its file"
emu-tool clear
d=$(t_tmpdir)
printf 'MODEL:X\nMAC_ADDRESS:1\n' > "$d/manuinfo.txt"
printf 'logo' > "$d/logo.bin"
t_true loadtools "$d/manuinfo.txt" ManuInfo
t_true flash_tool w "$d/logo.bin"
printf 'changed' > "$d/manuinfo.txt"
t_eq "$d/manuinfo.txt ManuInfo" "$(emu-tool calls loadtools)" "loadtools calls"
t_eq "w $d/logo.bin" "$(emu-tool calls flash_tool)" "flash_tool calls"
printf 'MODEL:X\nMAC_ADDRESS:1\n' > "$d/want"
t_cmp "$d/want" "$(emu-tool file loadtools 1)"
t_cmp "$d/logo.bin" "$(emu-tool file flash_tool 1)"
t_cmp "$d/want" /run/nvr-emu/board/manuinfo

t_case "stand-ins fail on demand: N times, then always"
emu-tool clear
d=$(t_tmpdir)
printf '@@\n' > "$d/cfg"
emu-tool fail loadtools 2 3
for want in 3 3 0 0; do
    t_status "$want" loadtools "$d/cfg" CfgInfo
done
t_eq 4 "$(emu-tool count loadtools)" "calls"
t_eq "3 3 0 0" "$(for n in 1 2 3 4; do emu-tool status loadtools $n; done | xargs)" "recorded statuses"
emu-tool fail flash_tool always
for n in 1 2 3; do t_status 1 flash_tool w "$d/cfg"; done
emu-tool pass flash_tool
t_status 0 flash_tool w "$d/cfg"

t_case "stand-ins refuse wrong arguments"
while read -r want cmd; do
    # shellcheck disable=SC2086
    t_status "$want" $cmd
done <<EOF
2 loadtools $d/cfg Other
2 loadtools $d/cfg
1 loadtools $d/none CfgInfo
2 flash_tool r $d/cfg
1 flash_tool w $d/none
EOF

# ---------------------------------------------------------------- servers

srv=$(t_tmpdir)
head -c 3000000 /dev/urandom > "$srv/Program.bin"

t_case "tftp: busybox tftp -b 8192 fetches a file from in.tftpd on 127.0.0.1"
t_true emu-serve tftp "$srv"
rm -f /tmp/Program.bin
t_true tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192
t_cmp "$srv/Program.bin" /tmp/Program.bin
t_false tftp -g -r missing.bin -l /tmp/missing.bin 127.0.0.1 -b 8192
t_contains "$t_err" "File not found" "tftp error"

t_case "ftp: ftpget logs in with a password of blanks, quotes, ; and \$(x)"
pw='p w"d'"'"';$(x)'
t_true emu-serve ftp "$srv" "the user" "$pw"
rm -f /tmp/Program.bin
t_true ftpget -u "the user" -p "$pw" 127.0.0.1 /tmp/Program.bin Program.bin
t_cmp "$srv/Program.bin" /tmp/Program.bin
t_status 1 ftpget -u "the user" -p wrong 127.0.0.1 /tmp/x.bin Program.bin
t_contains "$t_err" "530" "ftpget error"
t_true emu-serve ftp "$srv" admin secret --fail-first 1
t_status 1 ftpget -u admin -p secret 127.0.0.1 /tmp/x.bin Program.bin
t_status 0 ftpget -u admin -p secret 127.0.0.1 /tmp/x.bin Program.bin

# The HTTP cases ask with curl, which the ARM recorder's root lacks (it has no libcurl): there
# the server is exercised through the program under test by the device tests.
if ! command -v curl >/dev/null; then
    t_note "no curl in this recorder: the HTTP server's own cases run on the amd64 recorder"
    t_done
fi

# fetch URL [RANGE]: follows redirects, prints "STATUS BODYLENGTH CONTENT-RANGE CONTENT-LENGTH"
# ("-" for a missing header), or "error CURLCODE"; the body is in /tmp/http.got.
fetch() {
    local hdr=/tmp/http.hdr rc=0 line status="" crange=- clen=- size
    rm -f /tmp/http.got "$hdr"
    curl -sS -L --max-time 20 ${2:+-H "Range: $2"} -D "$hdr" -o /tmp/http.got "$1" 2>/dev/null || rc=$?
    if [ "$rc" -ne 0 ]; then echo "error $rc"; return; fi
    while IFS= read -r line; do
        line=${line%$'\r'}
        case ${line,,} in
            http/*) status=${line#* }; status=${status%% *}; crange=-; clen=- ;;
            content-range:*) crange=${line#*: } ;;
            content-length:*) clen=${line#*: } ;;
        esac
    done < "$hdr"
    size=$(stat -c %s /tmp/http.got)
    echo "$status $size $crange $clen"
}
url=http://127.0.0.1:8080/Program.bin

t_case "http: ranges give 206 with the right bytes, a missing file a small 404 page"
t_true emu-serve http "$srv"
t_eq "200 3000000 - 3000000" "$(fetch $url)" "whole file"
t_cmp "$srv/Program.bin" /tmp/http.got
t_eq "206 1000 bytes 5000-5999/3000000 1000" "$(fetch $url bytes=5000-5999)" "closed range"
tail -c +5001 "$srv/Program.bin" | head -c 1000 > "$srv/want"
t_cmp "$srv/want" /tmp/http.got
t_eq "206 1000 bytes 2999000-2999999/3000000 1000" "$(fetch $url bytes=2999000-)" "open range"
t_eq "416" "$(fetch $url bytes=3000000- | cut -d' ' -f1)" "range beyond the end"
t_run fetch http://127.0.0.1:8080/none.bin
t_eq "404" "${t_out%% *}" "status"
t_contains "$(cat /tmp/http.got)" "404 Not Found" "page"

t_case "http: a stall after N bytes happens once, so the resumed request succeeds"
t_true emu-serve http "$srv" --stall-after 100000 --stall-for 2
start=$(date +%s%N)
t_eq "error 18" "$(fetch $url)" "first request (curl: partial file)"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
t_eq 1 "$((ms >= 2000))" "stalled at least 2 s (took $ms ms)"
t_eq "206 2900000 bytes 100000-2999999/3000000 2900000" "$(fetch $url bytes=100000-)" "resumed"
t_contains "$(emu-serve log http)" "status=200 sent=100000 stalled=close" "server log"

t_case "http: a stall before the first byte"
t_true emu-serve http "$srv" --stall-before 2
start=$(date +%s%N)
t_eq "200 3000000 - 3000000" "$(fetch $url)" "slow answer"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
t_eq 1 "$((ms >= 2000))" "waited 2 s (took $ms ms)"
t_eq "200 3000000 - 3000000" "$(fetch $url)" "second answer"
t_eq "status=200 sent=3000000 stalled=before|status=200 sent=3000000" \
    "$(emu-serve log http | tail -n 2 | sed 's/.* status=/status=/' | paste -sd'|')" "stalls in the server log"

t_case "http: redirects, no length, failing first requests"
t_true emu-serve http "$srv" --redirect 3 --no-length
t_eq "200 3000000 - -" "$(fetch $url)" "after 3 redirects, without Content-Length"
t_cmp "$srv/Program.bin" /tmp/http.got
t_eq 3 "$(emu-serve log http | grep -c 'status=302')" "redirects served"
t_true emu-serve http "$srv" --fail-first 2
t_eq "503 503 200" "$(for i in 1 2 3; do fetch $url | cut -d' ' -f1; done | xargs)" "statuses"
t_true emu-serve stop all

t_done
