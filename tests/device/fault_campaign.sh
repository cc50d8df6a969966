#!/bin/bash
# Fault campaign: hostile packages, failing servers, failing flash and awkward operators against
# the whole update run. Each case checks the exit status, the message, that a refusal touched no
# partition, that the progress file ends at 100 or 101, that the log holds no password and that
# at least one copy of the boot environment stays valid. Prints a table, then the counts.
# CAMPAIGN_ONLY=REGEX runs only the cases whose names match (the setup between them still runs).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/flash_lib.sh"
. "$here/run_common.sh"

# Program seconds of 50 ms: retry pauses and reboot delays pass almost at once, while the watch
# (which counts its polls) still gives a slow emulated worker 30 s without progress. A case may
# run at another pace (CASE_ENV): faster where the watch's time-out is the expected end, slower
# where a transfer stalls for curl's 30 real seconds.
export UPDATE_CLOCK_MS_PER_S=50
RATE=/tmp/update_rate.log
PW='pw-Secret-4711'
FTP_USER=operator
MARK=/tmp/injected
ENV_SIZE=0x20000
rows=()

# The flash checks in one Python started once (a start costs seconds under emulation; a request
# does not). Devices are opened per request only, so that the chip can be replaced in between.
CHECK_PY='
import hashlib, struct, sys, zlib
def sums():  # the partitions an update may write, and the environment copies
    h = hashlib.md5()
    for d in (1, 2, 4, 5, 6, 7, 8):
        with open("/dev/mtd%d" % d, "rb") as f:
            h.update(f.read(262144))
    return h.hexdigest()
def env():  # which copies carry a correct CRC over either block size
    ok = []
    for dev in ("/dev/mtd2", "/dev/mtd7"):
        with open(dev, "rb") as f:
            a = f.read(0x80000)
        stored, = struct.unpack("<I", a[:4])
        if any(stored == zlib.crc32(a[4:n]) for n in (0x20000, 0x80000)):
            ok.append(dev[5:])
    return " ".join(ok) or "none"
for line in sys.stdin:
    print({"sums": sums, "env": env}[line.strip()](), flush=True)
'
coproc CHECK { exec "$FL_PY" -u -c "$CHECK_PY"; }
check() { # sums|env VAR
    echo "$1" >&"${CHECK[1]}"
    IFS= read -r "$2" <&"${CHECK[0]}" || { echo "the flash check ended"; exit 1; }
}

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
# fault NAME STATUS(a pattern) MESSAGE REFUSAL(yes|no) RATE(100|101|none) -- ARGS...
# Runs "update ARGS" from / and records one row of the table. Set for one case: CASE_ENV (an
# array of NAME=VALUE for the run), CASE_PTY=1 (run on a terminal nobody types on), CASE_EXTRA
# (a further check, eval'ed with $out, $log and $st at hand) and CASE_EXTRA_NAME.
CASE_ENV=()
fault() {
    local name=$1 want=$2 msg=$3 refusal=$4 want_rate=$5
    shift 6
    if [[ -n ${CAMPAIGN_ONLY:-} && ! $name =~ $CAMPAIGN_ONLY ]]; then
        CASE_EXTRA="" CASE_EXTRA_NAME="" CASE_PTY="" CASE_ENV=()
        return 0
    fi
    local before="" after out st=none rate=none env log="" why="" t0=$SECONDS kv
    [ "$refusal" != yes ] || check sums before
    # What a reboot would have cleared on the device (reboots are only counted here).
    local gone=("$RATE" "$LOG" "$MARK" /tmp/update /tmp/oem /tmp/busybox)
    rm -rf "${gone[@]}"
    if [ -n "${CASE_PTY:-}" ]; then
        out=$(cd / && for kv in "${CASE_ENV[@]}"; do export "$kv"; done
              "$FL_PY" "$here/run_pty.py" --timeout 300 -- update "$@" 2>&1)
        [[ $out =~ exit=([0-9]+)\ echo= ]] && st=${BASH_REMATCH[1]}
    else
        out=$(cd / && for kv in "${CASE_ENV[@]}"; do export "$kv"; done
              timeout 300 update "$@" 2>&1 </dev/null)
        st=$?
    fi
    [ ! -e "$RATE" ] || t__slurp rate "$RATE"
    [ ! -e "$LOG" ] || t__slurp log "$LOG"
    check env env
    [[ $st =~ ^($want)$ ]] || why+=" status"
    [[ -z $msg || $out == *"$msg"* || $log == *"$msg"* ]] || why+=" message"
    if [ "$refusal" = yes ]; then
        check sums after
        [ "$before" = "$after" ] || why+=" flash-touched"
    fi
    [ "$rate" = "$want_rate" ] || why+=" rate"
    [[ $log != *"$PW"* && $out != *"$PW"* ]] || why+=" password-shown"
    [ "$env" != none ] || why+=" env-invalid"
    [ ! -e "$MARK" ] || why+=" injected"
    [ -z "${CASE_EXTRA:-}" ] || eval "$CASE_EXTRA" || why+=" ${CASE_EXTRA_NAME:-extra}"
    CASE_EXTRA="" CASE_EXTRA_NAME="" CASE_PTY="" CASE_ENV=()
    local expected="st=$want rate=$want_rate"
    local seen="st=$st rate=$rate env=${env// /+} $((SECONDS - t0))s"
    t_case "$name"
    if [ -z "$why" ]; then t_true true; rows+=("$name"$'\x1f'"$expected"$'\x1f'"$seen"$'\x1f'pass)
    else
        t_fail "failed:$why"
        printf '  output: %s\n' "$(printf '%s' "$out" | tail -n 12 | cut -c1-200)"
        rows+=("$name"$'\x1f'"$expected"$'\x1f'"$seen"$'\x1f'"FAIL:$why")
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
CASE_ENV=(UPDATE_CLOCK_MS_PER_S=10) # the watch's time-out is the end: 600 polls of 10 ms
fault "package: update program hangs" 251 "Update failed." yes 101 -- -local "$loc" all
[ -s "$work/hung.pid" ] && kill "$(cat "$work/hung.pid")" 2>/dev/null

# ---- network ----
good
cp "$loc/Program.bin" "$srv/Program.bin"
emu-serve stop all >/dev/null 2>&1
# The TFTP client gives up after about 13 s per attempt: long before its three attempts end, the
# watch's 600 polls of 10 ms have ended the run.
CASE_ENV=(UPDATE_CLOCK_MS_PER_S=10)
fault "network: TFTP server absent" 251 "Update failed." yes 101 -- -tftp 127.0.0.1 all
fault "network: FTP server absent" 255 "load bin file failed! please try again!" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW" all
# A failed download ends with the download's own code: 4 when the transfer failed, 2 when too small.
gone_pkg='[ ! -e /tmp/Program.bin ] && [ ! -e /tmp/download_stat.log ]'
CASE_EXTRA=$gone_pkg CASE_EXTRA_NAME=download-left
fault "network: HTTP server absent" 4 "Fail to call curl_easy_perform, err:7" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
emu-serve ftp "$srv" "$FTP_USER" "$PW" >/dev/null
fault "network: FTP wrong password" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "x$PW" all
emu-serve http "$srv" --port 8080 --redirect 60 >/dev/null
fault "network: HTTP redirect loop" 4 "Fail to call curl_easy_perform, err:47" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
head -c 20000 "$work/full.bin" > "$srv/Program.bin"
emu-serve http "$srv" --port 8080 >/dev/null
fault "network: truncated package over HTTP" 252 "" yes 101 -- -nimbus http://127.0.0.1:8080/Program.bin all
cp "$work/full.bin" "$srv/Program.bin"
# A dropped connection is resumed; a server that ignores ranges starts the file again each time,
# and after three starts the download gives up.
emu-serve http "$srv" --port 8080 --stall-after 30000 --stall-for 0 --stall-then close --stall-times 100 \
    --no-ranges >/dev/null
CASE_EXTRA=$gone_pkg CASE_EXTRA_NAME=download-left
fault "network: HTTP closing mid-transfer, no ranges" 4 "Http file started again 3 times, giving up." yes 101 -- \
    -nimbus http://127.0.0.1:8080/Program.bin all

# Slow servers that deliver, and stalls. A package and images of its own for each case that
# installs, so that the flash can only hold them if that case wrote them; the kernel alone is
# installed (these cases are about the download).
fresh_pkg() { make_images; good; cp "$loc/Program.bin" "$srv/Program.bin"; }
written='flash_holds uImage'
# The HTTP server's log lines of this case: http_mark before it, http_since after.
http_mark() { local l; l=$(emu-serve log http); http_lines=$(grep -c . <<< "$l"); }
http_since() { emu-serve log http | tail -n +$((http_lines + 1)); }
http_url=http://127.0.0.1:8080/Program.bin
fresh_pkg
pkg_size=$(stat -c %s "$srv/Program.bin")
emu-serve http "$srv" --port 8080 --rate 65536 >/dev/null
CASE_EXTRA=$written CASE_EXTRA_NAME=images-differ
fault "network: HTTP at 64 KiB/s" 0 "update uImage success!" no 100 -- -nimbus "$http_url" uImage
fresh_pkg
emu-serve http "$srv" --port 8080 --stall-after 100000 --stall-for 15 --stall-then continue >/dev/null
http_mark
# Under curl's limit of 30 s: one request, no resume. The watch gets 60 s.
CASE_ENV=(UPDATE_CLOCK_MS_PER_S=100)
CASE_EXTRA="$written && [ \"\$(http_since)\" = 'GET /Program.bin range=- status=200 sent=$pkg_size' ]"
CASE_EXTRA_NAME=not-one-request
fault "network: HTTP pausing 15 s, then going on" 0 "update uImage success!" no 100 -- -nimbus "$http_url" uImage
# Past curl's 30 s: the stalled request is given up and the rest asked for by a range request.
# The watch gets 600 polls of 200 ms (120 s) for the 30 s without progress.
fresh_pkg
emu-serve http "$srv" --port 8080 --stall-after 100000 --stall-for 45 --stall-then close >/dev/null
http_mark
CASE_ENV=(UPDATE_CLOCK_MS_PER_S=200)
CASE_EXTRA="$written && [[ \$(http_since) == *'range=bytes=100000- status=206 sent=$((pkg_size - 100000))'* ]]"
CASE_EXTRA_NAME=not-resumed
fault "network: HTTP stalling 45 s, resumed by range" 0 "update uImage success!" no 100 -- -nimbus "$http_url" uImage
emu-serve http "$srv" --port 8080 --stall-before 600 >/dev/null
CASE_ENV=(UPDATE_CLOCK_MS_PER_S=200)
CASE_EXTRA=$gone_pkg CASE_EXTRA_NAME=download-left
fault "network: HTTP stalling for good" 4 "Fail to call curl_easy_perform, err:28" yes 101 -- -nimbus "$http_url" all
# More bytes than the package: the checksum covers the payload to the end of the file, so any
# byte appended, announced as part of the body, fails it. Bytes beyond the announced length are
# never read.
fresh_pkg
emu-serve http "$srv" --port 8080 --trailing 64 >/dev/null
fault "network: HTTP package plus 64 bytes" 252 "update check crc failed." yes 101 -- -nimbus "$http_url" all
emu-serve http "$srv" --port 8080 --trailing $((8 << 20)) >/dev/null
fault "network: HTTP package plus 8 MiB" 252 "update check crc failed." yes 101 -- -nimbus "$http_url" all
emu-serve http "$srv" --port 8080 --excess $((1 << 20)) >/dev/null
CASE_EXTRA=$written CASE_EXTRA_NAME=images-differ
fault "network: HTTP sending 1 MiB past its length" 0 "update uImage success!" no 100 -- -nimbus "$http_url" uImage
# An FTP server that goes away mid-transfer (no reply, both connections closed): the fetch is
# tried again, up to three times.
fresh_pkg
emu-serve ftp "$srv" "$FTP_USER" "$PW" --close-after 100000 >/dev/null
CASE_EXTRA=$written CASE_EXTRA_NAME=images-differ
fault "network: FTP dropping the first transfer" 0 "update uImage success!" no 100 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW" uImage
emu-serve ftp "$srv" "$FTP_USER" "$PW" --close-after 100000 --close-times 0 >/dev/null
fault "network: FTP dropping every transfer" 255 "load bin file failed! please try again!" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW" all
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
# An erase that fails: the kernel partition opens only for reading (its read-only node under its
# name), so the plan can examine it and the erase cannot open it (the program only ever runs its
# own flash tool, so the failure comes from the device).
mount --bind /dev/mtd4ro /dev/mtd4
fault "flash: erase fails" 1 "Erase flash failed." no 101 -- -local "$loc" all
umount /dev/mtd4

# ---- operators ----
good
cp "$loc/Program.bin" "$srv/Program.bin"
emu-serve tftp "$srv" >/dev/null
emu-serve ftp "$srv" "$FTP_USER" "$PW" >/dev/null
emu-serve http "$srv" --port 8080 >/dev/null
running_instance
fault "operator: a second instance" 255 "Update is running, please wait." yes none -- -local "$loc" all
end_instance
fault "operator: unknown words" 255 "RelocateUpdate failed." yes 101 -- -local "$loc" all frobnicate --now
long=$(printf 'a%.0s' {1..3000})
fault "operator: overlong address" 255 "invalid remote address" yes none -- -tftp "$long" all
fault "operator: overlong user and password" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$long" -p "$PW$long" all
fault "operator: overlong directory" 255 "" yes 101 -- -local "/tmp/$long" all
# Cut to 255 characters: a 404 page, too small to be a package.
fault "operator: overlong URL" 2 "File too small, maybe no file on website." yes 101 -- -nimbus "http://127.0.0.1:8080/$long" all
# Every way into a shell command line at once, in each value option.
for meta in ";touch $MARK;\$(touch $MARK)\`touch $MARK\`'|touch $MARK #"; do
    fault "operator: -tftp with shell words" 255 "invalid remote address" yes none -- -tftp "127.0.0.1$meta" all
    fault "operator: -ftp with shell words" 255 "invalid remote address" yes none -- -ftp "127.0.0.1$meta" -u "$FTP_USER" -p "$PW" all
    fault "operator: -u with shell words" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER$meta" -p "$PW" all
    fault "operator: -p with shell words" 255 "" yes 101 -- -ftp 127.0.0.1 -u "$FTP_USER" -p "$PW$meta" all
    fault "operator: -P with shell words" 255 "" yes 101 -- -tftp 127.0.0.1 -P "dir$meta" all
    fault "operator: -local with shell words" 255 "" yes 101 -- -local "$loc$meta" all
    fault "operator: -nimbus with shell words" 4 "download version failed." yes 101 -- -nimbus "http://127.0.0.1:8080/P$meta" all
done

# An operator who never answers the u-boot question at the console: the watch keeps counting
# and ends the run (600 polls of 10 ms here), the terminal gets its settings back, the device is
# rebooted, and nothing is written. "-loop": this run installs, so it asks itself.
good
emu-board reset-reboots
CASE_PTY=1 CASE_ENV=(UPDATE_CLOCK_MS_PER_S=10)
CASE_EXTRA='[[ $out == *"echo=on canon=on"* && $out == *"Update failed. System reboot soon..."* &&
    $log == *"warning: it will be a risk to update u-boot!"* && $(reboots) =~ ^sigterm\ [1-3]\ rmc\ 1\ command\ 0$ ]]'
CASE_EXTRA_NAME=terminal-or-reboot
fault "operator: u-boot question never answered" 251 "please confirm (y/n):" yes 101 -- -local "$loc" u-boot -loop

# ---- the config partition while its file system cannot be made read-only ----
# The remount is best effort: the partition is erased all the same (and never written, though
# the package carries an image for it).
head -c 65536 /dev/urandom > "$img/config.bin"
good --image 2="$img/config.bin"
config_erased='fl_filled /dev/mtd3 0 0xa00000 >/dev/null && [[ $log == *"remount config mtd as read-only"* ]]'
# Something of the file system on the flash first, so that the erase shows.
config_in_use() { echo "$1" > /var/runtime/log/campaign.txt && sync && ! fl_filled /dev/mtd3 0 0xa00000 >/dev/null; }
mkdir -p "$work/failmount"
printf '#!/bin/sh\necho "$*" >> %s/mount.calls\necho "mount: /var/runtime: mount point is busy." >&2\nexit 32\n' \
    "$work" > "$work/failmount/mount"
chmod 755 "$work/failmount/mount"
config_in_use one && pre=ok || pre=erased-before
CASE_ENV=("PATH=$work/failmount:$PATH")
CASE_EXTRA="[ $pre = ok ] && $config_erased &&
    [ \"\$(<$work/mount.calls)\" = '-o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime' ]"
CASE_EXTRA_NAME=not-erased-or-no-remount
fault "flash: config remount fails (mount fails)" 0 "update config success!" no 100 -- -local "$loc" config
# The kernel's own refusal: a file open for writing on it.
config_in_use two && pre=ok || pre=erased-before
exec 9>>/var/runtime/log/campaign.txt
CASE_EXTRA="[ $pre = ok ] && $config_erased && [[ \$(</proc/mounts) == *' /var/runtime jffs2 rw,'* ]]"
CASE_EXTRA_NAME=not-erased-or-remounted
fault "flash: config remount fails (file system busy)" 0 "update config success!" no 100 -- -local "$loc" config
exec 9>&-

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
    IFS=$'\x1f' read -r c e s p <<< "$r"
    printf '%-52s %-20s %-34s %s\n' "$c" "$e" "$s" "$p"
done
t_done
