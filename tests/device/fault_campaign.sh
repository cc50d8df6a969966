#!/bin/bash
# Fault campaign: hostile packages, failing servers, failing flash and awkward operators against
# the whole update run. Each case checks the exit status, the message, that a refusal touched no
# partition, that the progress file ends at 100 or 101, that the log holds no password and that
# at least one copy of the boot environment stays valid. Prints a table, then the counts.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/flash_lib.sh"
. "$here/run_common.sh"

# Program seconds of 50 ms: retry pauses and reboot delays pass almost at once, while the watch
# (which counts its polls) still gives a slow emulated worker 30 s without progress.
export UPDATE_CLOCK_MS_PER_S=50
RATE=/tmp/update_rate.log
PW='pw-Secret-4711'
FTP_USER=operator
MARK=/tmp/injected
ENV_SIZE=0x20000
rows=()

# Two valid environment copies, as a device has them.
seed_env() {
    $FL_PY - "$work/env" "$ENV_SIZE" <<'PY'
import struct, sys, zlib
n = int(sys.argv[2], 0)
body = b"bootdelay=1\0baudrate=115200\0bootcmd=run boot\0"
body += b"\0" * (n - 4 - len(body))
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<I", zlib.crc32(body)) + body)
PY
    for d in /dev/mtd2 /dev/mtd7; do
        /bin/busybox flash_eraseall "$d" >/dev/null 2>&1
        fl_fill "$d" 0 "$work/env" 0 "$ENV_SIZE"
    done
}
# Which copies carry a correct CRC over either block size: "mtd2 mtd7", one of them, or "none".
env_valid() {
    $FL_PY - <<'PY'
import struct, zlib
ok = []
for dev in ("/dev/mtd2", "/dev/mtd7"):
    with open(dev, "rb") as d:
        a = d.read(0x80000)
    stored, = struct.unpack("<I", a[:4])
    if any(stored == zlib.crc32(a[4:n]) for n in (0x20000, 0x80000)):
        ok.append(dev[5:])
print(" ".join(ok) or "none")
PY
}
# The partitions an update may write, and the environment copies (config, mtd3, holds the record).
part_sums() {
    local d
    for d in 1 2 4 5 6 7 8; do head -c 262144 /dev/mtd$d; done | md5sum
}

# fault NAME STATUS(or A|B) MESSAGE REFUSAL(yes|no) RATE(100|101|none) -- ARGS...
# Runs "update ARGS" from / and records one row of the table.
fault() {
    local name=$1 want=$2 msg=$3 refusal=$4 want_rate=$5
    shift 6
    local before after out st rate env log why="" t0=$SECONDS
    before=$(part_sums)
    # What a reboot would have cleared on the device (reboots are only counted here).
    rm -rf "$RATE" "$LOG" "$MARK" /tmp/update /tmp/oem
    [ -n "${KEEP_TMP_TOOL:-}" ] || rm -f /tmp/busybox
    KEEP_TMP_TOOL=""
    emu-board reset-reboots
    out=$(cd / && timeout 300 update "$@" 2>&1 </dev/null)
    st=$?
    rate=$(cat "$RATE" 2>/dev/null || echo none)
    log=$(cat "$LOG" 2>/dev/null)
    env=$(env_valid)
    [[ $st =~ ^($want)$ ]] || why+=" status"
    [[ -z $msg || $out == *"$msg"* || $log == *"$msg"* ]] || why+=" message"
    if [ "$refusal" = yes ]; then
        after=$(part_sums)
        [ "$before" = "$after" ] || why+=" flash-touched"
    fi
    [ "$rate" = "$want_rate" ] || why+=" rate"
    [[ $log != *"$PW"* && $out != *"$PW"* ]] || why+=" password-shown"
    [ "$env" != none ] || why+=" env-invalid"
    [ ! -e "$MARK" ] || why+=" injected"
    [ -z "${CASE_EXTRA:-}" ] || eval "$CASE_EXTRA" || why+=" ${CASE_EXTRA_NAME:-extra}"
    CASE_EXTRA=""
    local expected="st=$want rate=$want_rate"
    local seen="st=$st rate=$rate env=${env// /+} $((SECONDS - t0))s"
    t_case "$name"
    if [ -z "$why" ]; then t_true true; rows+=("$name|$expected|$seen|pass")
    else
        t_fail "failed:$why"
        printf '  output: %s\n' "$(printf '%s' "$out" | tail -n 12 | cut -c1-200)"
        rows+=("$name|$expected|$seen|FAIL:$why")
    fi
}

seed_env
make_images
mkdir -p "$srv" "$work/loc"
loc=$work/loc
good() { make_pkg "$loc/Program.bin" INNER-campaign "$@"; }

# ---- packages ----
make_pkg "$loc/Program.bin" INNER-crc --crc-sum 12345
fault "package: wrong checksum" 252 "update check crc failed." yes 101 -- -local "$loc" all
make_pkg "$loc/Program.bin" INNER-board --compat 'HXR-OTHER$NVR-NONE'
fault "package: wrong board" 253 "Board type is not compatible." yes 101 -- -local "$loc" all
make_pkg "$loc/Program.bin" INNER-older --pub R6110P00
fault "package: older version" 254 "not need update!" yes 101 -- -local "$loc" all
good
cp "$loc/Program.bin" "$work/full.bin"
for cut in head:200 list:0x700 count:0x802 directory:0x900 payload:0x1000 payload-end:-1000; do
    region=${cut%%:*} n=${cut#*:}
    [ "${n:0:1}" = - ] && n=$(( $(stat -c %s "$work/full.bin") + n ))
    head -c "$((n))" "$work/full.bin" > "$loc/Program.bin"
    want=252; case $region in head|list|count) want=255 ;; esac
    fault "package: cut in the $region ($((n)) bytes)" "$want" "" yes 101 -- -local "$loc" all
done
for count in 0 15 0xFFFFFFFF; do
    good --count "$count"
    fault "package: count $count" 255 "" yes 101 -- -local "$loc" all
done
"$FWPKG" create -o "$loc/Program.bin" --inner INNER-past --pub R6110P02 --compat "$(cat /proc/board_type)" \
    --image 3="$img/uImage.bin" --entry 4=150000,0x7ffff000 --image 5="$img/activex.bin" >/dev/null
fault "package: offset past the end" 255 "sub image 4 lies beyond the end of the package." yes 101 -- -local "$loc" all
# An OEM archive one of whose entries leaves its directory: refused, the rest installed.
$FL_PY - "$work/evil.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("oem/readme.txt", "fine\n")
    z.writestr("../../tmp/injected", "escaped\n")
PY
good --image 10="$work/evil.zip"
CASE_EXTRA='[[ $log == *"load custom failed."* ]] && [ ! -e /tmp/oem/readme.txt ]' CASE_EXTRA_NAME=archive-unpacked
fault "package: OEM archive with ../ entry" 0 "update all success!" no 100 -- -local "$loc" all
printf '#!/bin/sh\nexit 3\n' > "$work/bad-updater"
chmod 755 "$work/bad-updater"
good --updater "$work/bad-updater"
fault "package: update program exits 3" 3 "failed" no 101 -- -local "$loc" all
# It lets go of the run's output: the case waits for the run, not for the program.
printf '#!/bin/sh\necho $$ > %s/hung.pid\nexec sleep 1000 </dev/null >/dev/null 2>&1\n' "$work" > "$work/hung-updater"
chmod 755 "$work/hung-updater"
good --updater "$work/hung-updater"
fault "package: update program hangs" 251 "Update failed." yes 101 -- -local "$loc" all
[ -s "$work/hung.pid" ] && kill "$(cat "$work/hung.pid")" 2>/dev/null

# ---- network ----
good
cp "$loc/Program.bin" "$srv/Program.bin"
emu-serve stop all >/dev/null 2>&1
# The TFTP client may wait longer than the watch's 600 polls at this clock: then the watch ends the run.
fault "network: TFTP server absent" "251|255" "Update failed." yes 101 -- -tftp 127.0.0.1 all
fault "network: FTP server absent" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW" all
fault "network: HTTP server absent" 255 "" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
emu-serve ftp "$srv" "$FTP_USER" "$PW" >/dev/null
fault "network: FTP wrong password" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "x$PW" all
emu-serve http "$srv" --port 8080 --redirect 60 >/dev/null
fault "network: HTTP redirect loop" 255 "" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
head -c 20000 "$work/full.bin" > "$srv/Program.bin"
emu-serve http "$srv" --port 8080 >/dev/null
fault "network: truncated package over HTTP" 252 "" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
cp "$work/full.bin" "$srv/Program.bin"
emu-serve http "$srv" --port 8080 --stall-after 30000 --stall-for 0 --stall-then close --stall-times 100 \
    --no-ranges >/dev/null
fault "network: HTTP closing mid-transfer" 255 "" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
emu-serve stop all >/dev/null 2>&1

# ---- flash ----
good
emu-tool clear nandwrite
emu-tool fail nandwrite 9
CASE_EXTRA='flash_holds uImage && flash_holds program && flash_holds activex' CASE_EXTRA_NAME=images-differ
fault "flash: nandwrite fails 9 times" 0 "update all success!" no 100 -- -local "$loc" all
emu-tool fail nandwrite 10
fault "flash: nandwrite fails 10 times" 255 "NAND flash write final failed." no 101 -- -local "$loc" all
emu-tool pass nandwrite
# An erase that fails: a flash tool whose erase applet fails, everything else the real one.
printf '#!/bin/sh\n[ "$1" = flash_eraseall ] && exit 3\nexec /bin/busybox "$@"\n' > /tmp/busybox
chmod 755 /tmp/busybox
KEEP_TMP_TOOL=1
fault "flash: erase fails" 3 "Erase flash failed." no 101 -- -local "$loc" all

# ---- operators ----
good
cp "$loc/Program.bin" "$srv/Program.bin"
emu-serve tftp "$srv" >/dev/null
emu-serve ftp "$srv" "$FTP_USER" "$PW" >/dev/null
emu-serve http "$srv" --port 8080 >/dev/null
mkdir -p "$work/other"
cp "$(command -v sleep)" "$work/other/update"
"$work/other/update" 120 &
other=$!
sleep 0.3
fault "operator: a second instance" 255 "Update is running, please wait." yes none -- -local "$loc" all
kill "$other" 2>/dev/null; wait "$other" 2>/dev/null
fault "operator: unknown words" 255 "RelocateUpdate failed." yes 101 -- -local "$loc" all frobnicate --now
long=$(printf 'a%.0s' {1..3000})
fault "operator: overlong address" 255 "invalid remote address" yes none -- -tftp "$long" all
fault "operator: overlong user and password" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$long" -p "$PW$long" all
fault "operator: overlong directory" 255 "" yes 101 -- -local "/tmp/$long" all
# The download's own code (2) or -1 when the watch polls between the failure and its code.
fault "operator: overlong URL" "2|255" "download version failed." yes 101 -- -nimbus "http://127.0.0.1:8080/$long" all
# Every way into a shell command line at once, in each value option.
for meta in ";touch $MARK;\$(touch $MARK)\`touch $MARK\`'|touch $MARK #"; do
    fault "operator: -tftp with shell words" 255 "invalid remote address" yes none -- -tftp "127.0.0.1$meta" all
    fault "operator: -ftp with shell words" 255 "invalid remote address" yes none -- -ftp "127.0.0.1$meta" -u "$FTP_USER" -p "$PW" all
    fault "operator: -u with shell words" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER$meta" -p "$PW" all
    fault "operator: -p with shell words" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW$meta" all
    fault "operator: -P with shell words" 255 "" yes 101 -- -tftp 127.0.0.1 -P "dir$meta" all
    fault "operator: -local with shell words" 255 "" yes 101 -- -local "$loc$meta" all
    fault "operator: -nimbus with shell words" 255 "" yes 101 -- -nimbus "http://127.0.0.1:8080/P$meta" all
done

# ---- bad blocks in every partition (a fresh chip; last, as it replaces the flash) ----
cd /
emu-flash reset --bad-blocks mtd1:1,mtd2:1,mtd3:1,mtd4:0,mtd5:0,mtd6:0,mtd7:1,mtd8:0 >/dev/null
seed_env
good
skipbad_holds() { # COMPONENT: the image reads back with the bad blocks skipped
    local n=${SIZE[$1]}
    nanddump -q --bb=skipbad -l "$n" -f "$work/dump" "${MTD[$1]}" 2>/dev/null && cmp -s -n "$n" "$work/dump" "$img/$1.bin"
}
CASE_EXTRA='skipbad_holds uImage && skipbad_holds program && skipbad_holds activex' CASE_EXTRA_NAME=images-differ
fault "flash: a bad block in every partition" 0 "update all success!" no 100 -- -local "$loc" all

emu-serve stop all >/dev/null 2>&1
printf '\n%-52s %-20s %-34s %s\n' case expected seen pass
for r in "${rows[@]}"; do
    IFS='|' read -r c e s p <<< "$r"
    printf '%-52s %-20s %-34s %s\n' "$c" "$e" "$s" "$p"
done
t_done
