#!/bin/bash
# Whole update runs in the emulated recorder while another, unprivileged user of the device
# (nobody) has planted files under the fixed names in /tmp, rewrites the relocated copy, and
# reads every command line in /proc.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
FTP_USER=operator FTP_PASS=Pa55-in-no-argv
victim=/var/log/victim
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "$1"; }
# The same in the background; $bg is the process itself (so that a kill reaches it).
as_nobody_bg() { setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "$1" & bg=$!; }
fresh_victim() { printf "root's own\n" > "$victim"; chmod 600 "$victim"; }
owner() { stat -c %U "$1" 2>/dev/null; }
# The exit status, with the program's last words when it is not 0.
status_ok() { # NAME STATUS OUTPUT
    expect_eq "$1: exit status" 0 "$2"
    [ "$2" = 0 ] || printf '  output: %s\n' "$(tail -n 8 <<<"$3")"
}

make_images
make_pkg "$srv/Program.bin" INNER-trust
emu-serve tftp "$srv" >/dev/null

# ---- planted flash tools: /tmp/busybox and /tmp/update of the other user ----
rm -rf /tmp/busybox /tmp/update /tmp/planted-ran
as_nobody "printf '#!/bin/sh\ntouch /tmp/planted-ran\n' > /tmp/busybox && chmod 777 /tmp/busybox &&
           cp /tmp/busybox /tmp/update"
name="planted flash tools"
run_update out st -local "$srv" uImage -w
status_ok "$name" "$st" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written" "$out"; fi
expect_eq "$name: the planted programs never ran" "" "$(ls /tmp/planted-ran 2>/dev/null)"
expect_eq "$name: /tmp/busybox is root's" root "$(owner /tmp/busybox)"
rm -rf /tmp/update

# ---- planted links to a root-only file: the package, the count, the progress file ----
make_images
make_pkg "$srv/Program.bin" INNER-links
fresh_victim
rm -rf /tmp/Program.bin /tmp/psResult /tmp/update_rate.log
as_nobody "ln -s $victim /tmp/Program.bin && ln -s $victim /tmp/psResult && ln -s $victim /tmp/update_rate.log"
name="planted links"
run_update out st -tftp 127.0.0.1 uImage -w
status_ok "$name" "$st" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written" "$out"; fi
expect_eq "$name: the root-only file is untouched" "root's own" "$(cat "$victim")"
expect_eq "$name: the progress file is root's" root "$(owner /tmp/update_rate.log)"
expect_eq "$name: the progress file ends at 100" 100 "$(cat /tmp/update_rate.log 2>/dev/null)"
rm -rf /tmp/psResult /tmp/update_rate.log /tmp/Program.bin

# ---- another user's /tmp/oem with manufacturing data of theirs, made again and again ----
make_images
mkdir -p "$work/oemsrc/oem"
printf 'logo' > "$work/oemsrc/oem/bootlogo_non.gz"
(cd "$work/oemsrc" && zip -qr "$work/oem.zip" oem)
make_pkg "$srv/Program.bin" INNER-oem --image "10=$work/oem.zip"
rm -rf /tmp/oem
# The installation removes an old /tmp/oem first; the other user makes it again at once.
as_nobody_bg "while :; do mkdir -p /tmp/oem && printf 'MODEL:planted\n' > /tmp/oem/manuinfo.txt; done 2>/dev/null"
planter=$bg
emu-tool clear
name="planted OEM directory"
run_update out st -local "$srv" uImage -w
kill "$planter" 2>/dev/null
wait "$planter" 2>/dev/null
status_ok "$name" "$st" "$out"
expect_eq "$name: the archive's logo is written" "w /tmp/bootlogo_non.gz" "$(emu-tool calls flash_tool)"
expect_eq "$name: their manufacturing data is not loaded" "" "$(emu-tool calls loadtools | grep ManuInfo)"
rm -rf /tmp/oem

# ---- the relocated copy, rewritten by the other user all the time ----
make_images
make_pkg "$srv/Program.bin" INNER-race
rm -rf /tmp/memupdate /tmp/planted-ran
as_nobody "printf '#!/bin/sh\n' > /tmp/memupdate && chmod 777 /tmp/memupdate"
as_nobody_bg "while :; do printf '#!/bin/sh\ntouch /tmp/planted-ran\n' > /tmp/memupdate; done 2>/dev/null"
writer=$bg
name="rewritten relocated copy"
run_update out st -local "$srv" uImage -w
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
status_ok "$name" "$st" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written" "$out"; fi
expect_eq "$name: the other user's program never ran" "" "$(ls /tmp/planted-ran 2>/dev/null)"
expect_eq "$name: /tmp/memupdate is root's" root "$(owner /tmp/memupdate)"
expect_eq "$name: no one else may write it" "" "$(find /tmp/memupdate -perm /022 2>/dev/null)"

# ---- the FTP password, in no command line while the update fetches ----
# A large package keeps the fetch going while the other user reads every command line.
head -c $((6 << 20)) /dev/urandom > "$img/pad.bin"
make_images
make_pkg "$srv/Program.bin" INNER-ftp --image "7=$img/pad.bin"
rm -rf /tmp/memupdate /tmp/Program.bin
emu-serve ftp "$srv" "$FTP_USER" "$FTP_PASS" >/dev/null
printf '%s\n' "$FTP_PASS" > /tmp/pw.pattern
chmod 644 /tmp/pw.pattern
rm -f /tmp/sampled /tmp/sampler-ready
touch /tmp/sampling
# The operator's own command (update as started, and the time limit the test wraps it in) shows
# the words until the program has read them; everything after it must not.
# The other user runs a copy of the watcher that it may read: the checkout itself may lie where
# it cannot enter (a clone in root's home).
watcher=$(mktemp -d /tmp/watcher.XXXXXX)
install -m 644 "$here/cmdline_watch.py" "$watcher/cmdline_watch.py"
chmod 755 "$watcher"
as_nobody_bg "exec /usr/bin/python3 $watcher/cmdline_watch.py /tmp/pw.pattern /tmp/sampled /tmp/sampler-ready /tmp/sampling update timeout"
sampler=$bg
# Waits for the watcher to start, and no longer once it has ended.
for _ in $(seq 600); do
    [ -e /tmp/sampler-ready ] && break
    kill -0 "$sampler" 2>/dev/null || break
    sleep 0.1
done
name="FTP password"
if [ ! -e /tmp/sampler-ready ]; then
    wait "$sampler"
    not_ok "$name: the other user's watcher started" "it ended with status $? before it was ready"
fi
run_update out st -ftp 127.0.0.1 -u "$FTP_USER" -p "$FTP_PASS" uImage -w
rm -f /tmp/sampling
wait "$sampler"
rm -rf "$watcher"
status_ok "$name" "$st" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written" "$out"; fi
expect_has "$name: the run was watched while it worked" "seen memupdate" "$(cat /tmp/sampled)"
expect_eq "$name: no command line showed it" "" "$(grep '^shown by' /tmp/sampled | sort -u | paste -sd' ')"
expect_lacks "$name: not on the console" "$FTP_PASS" "$out"
expect_lacks "$name: not in the log" "$FTP_PASS" "$(cat "$LOG")"
emu-serve stop all >/dev/null 2>&1

finish
