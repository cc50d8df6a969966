#!/bin/bash
# Another, unprivileged user of the recorder (nobody) against what a run trusts besides the
# package: /tmp/reboot after a failed -debug run, the logo and resource pack handed to
# flash_tool, entries of the trusted-key directory that are no key file, an image of -debug larger
# than its partition, deep trees planted under the program's fixed names, a process of theirs
# named update, the -nimbus URL's password in the command line, what stands at the key
# directory's own name, links at the package name into a root-only file or a device, trees that
# their owner keeps filling; and the run's private directory on each way a run ends.
# TMP_CASES=smoke runs one case of each; anything else (the default) all of them.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
CASES=${TMP_CASES:-all}
KEYS=/etc/update/keys
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "$1"; }
as_nobody_bg() { setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "$1" & bg=$!; }
all_cases() { [ "$CASES" != smoke ]; }
# deep PATH DEPTH: the other user plants a tree that deep under the name.
deep() {
    as_nobody "mkdir $1 && cd $1 && for i in \$(seq $2); do mkdir d && cd d || exit 1; done && touch f" ||
        { echo "cannot plant $1"; exit 1; }
}
status_is() { # NAME EXPECTED STATUS OUTPUT
    expect_eq "$1: exit status" "$2" "$3"
    [ "$2" = "$3" ] || printf '  output: %s\n' "$(tail -n 8 <<<"$4")"
}
kernel_sum() { md5sum < /dev/mtd4; }

make_images
make_pkg "$srv/Program.bin" INNER-tmp
emu-serve tftp "$srv" >/dev/null

# ---- /tmp/reboot after a failed -debug run: run only when it is root's own file ----
rootscript=/tmp/reboot-of-root
printf '#!/bin/sh\ntouch /tmp/reboot-ran\n' > "$rootscript"
chmod 755 "$rootscript"
reboot_case() { # NAME PLANT(as nobody, or "root:..." as root) RUNS(yes/no)
    local name="/tmp/reboot, $1" plant=$2
    rm -rf /tmp/reboot /tmp/reboot-ran "$LOG"
    if [ "${plant#root:}" != "$plant" ]; then bash -c "${plant#root:}"; else as_nobody "$plant"; fi
    # No image on the server: the loading fails, and the reboot command follows.
    run_update out st -debug -tftp 127.0.0.1 uImage
    status_is "$name" 255 "$st" "$out"
    if [ "$3" = yes ]; then
        expect_eq "$name: run" root "$(stat -c %U /tmp/reboot-ran 2>/dev/null)"
    else
        expect_eq "$name: not run" "" "$(ls /tmp/reboot-ran 2>/dev/null)"
        expect_has "$name: the skip is logged" "/tmp/reboot" "$(grep 'not run' "$LOG" 2>/dev/null)"
    fi
}
rm -f "$srv/uImage"
reboot_case "another user's file" "cp $rootscript /tmp/reboot && chmod 777 /tmp/reboot" no
if all_cases; then
    reboot_case "another user's link to root's script" "ln -s $rootscript /tmp/reboot" no
    reboot_case "root's file anyone may write" "root:cp $rootscript /tmp/reboot && chmod 757 /tmp/reboot" no
    reboot_case "another user's FIFO" "mkfifo -m 666 /tmp/reboot" no
    reboot_case "root's own file" "root:cp $rootscript /tmp/reboot" yes
fi
rm -rf /tmp/reboot /tmp/reboot-ran "$rootscript"

# ---- the logo and the resource pack handed to flash_tool: new files of the run ----
mkdir -p "$work/oemsrc/oem"
head -c 3000 /dev/urandom > "$work/oemsrc/oem/bootlogo_non.gz"
head -c 2000 /dev/urandom > "$work/oemsrc/oem/res.zip"
(cd "$work/oemsrc" && zip -qr "$work/oem.zip" oem)
oem_case() { # NAME: the package with its OEM archive installed, what flash_tool got checked
    local name=$1 calls
    make_images
    make_pkg "$srv/Program.bin" INNER-oem --image "10=$work/oem.zip"
    emu-tool clear
    rm -f "$LOG"
    run_update out st -local "$srv" uImage -w
    status_is "$name" 0 "$st" "$out"
    calls=$(emu-tool calls flash_tool | paste -sd'|')
    expect_eq "$name: flash_tool calls" "$2" "$calls"
}
flash_tool_got() { # N: the file flash_tool's call N was given (the stand-in's copy)
    local f
    f=$(emu-tool file flash_tool "$1" 2>/dev/null) && [ -f "$f" ] && cat "$f"
}
rm -rf /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz
deep /tmp/bootlogo_non.gz 40
deep /tmp/res_compress.tar.gz 40
name="OEM items, deep trees planted under their names"
oem_case "$name" "w /tmp/bootlogo_non.gz|w /tmp/res_compress.tar.gz"
if flash_tool_got 1 | cmp -s - "$work/oemsrc/oem/bootlogo_non.gz"; then ok "$name: the package's logo";
else not_ok "$name: the package's logo" "flash_tool got: $(ls -ld /tmp/bootlogo_non.gz)"; fi
expect_eq "$name: the package's resource pack" res.zip "$(flash_tool_got 2 | tar tzf - 2>/dev/null)"
expect_eq "$name: the logo file is root's" "root 644" "$(stat -c '%U %a' /tmp/bootlogo_non.gz 2>/dev/null)"
if all_cases; then
    # A name that cannot be freed (a mount point): the item fails, flash_tool never sees the name.
    rm -rf /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz
    mkdir /tmp/bootlogo_non.gz && mount -t tmpfs -o size=64k,mode=777 held /tmp/bootlogo_non.gz
    name="OEM logo under a name that cannot be removed"
    oem_case "$name" "w /tmp/res_compress.tar.gz"
    expect_has "$name: the failure is logged" "failed to make /tmp/bootlogo_non.gz" "$(cat "$LOG")"
    umount /tmp/bootlogo_non.gz
fi
rm -rf /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz

# ---- key directory entries that are no key file: signatures stay required ----
key_case() { # NAME MAKE(shell text run in the key directory)
    local name="key directory with only $1"
    rm -rf "$KEYS" && mkdir -p "$KEYS" && (cd "$KEYS" && eval "$2")
    make_images
    make_pkg "$srv/Program.bin" INNER-unsigned
    run_update out st -local "$srv" uImage -w
    status_is "$name: unsigned package refused" 250 "$st" "$out"
    expect_has "$name: the reason" "refused: not signed." "$out"
    if flash_holds uImage; then not_ok "$name: the kernel is not written"; else ok "$name: the kernel is not written"; fi
}
key_case "a FIFO" "mkfifo vendor.pem"
if all_cases; then
    key_case "a dangling link" "ln -s /nonexistent/vendor.pem vendor.pem"
    key_case "a directory" "mkdir vendor.pem"
    key_case "a link to a directory" "ln -s /etc vendor.pem"
fi
rm -rf "$KEYS"

# ---- -debug: no larger than the partition, and refused where signatures are required ----
rm -f /tmp/uImage
head -c $((9 << 20)) /dev/urandom > "$srv/uImage"
before=$(kernel_sum)
name="-debug image past its 8 MiB partition"
rm -f "$LOG"
run_update out st -debug -tftp 127.0.0.1 uImage -w
status_is "$name" 255 "$st" "$out"
expect_has "$name: refused at the limit" "image refused: more than 8388608 bytes" "$out"
expect_eq "$name: nothing left in /tmp" "" "$(ls -l /tmp/uImage 2>/dev/null)"
expect_eq "$name: the kernel partition untouched" "$before" "$(kernel_sum)"
head -c $((1 << 20)) /dev/urandom > "$srv/uImage"
mkdir -p "$KEYS" "$work/keys"
"$FWPKG" keygen --key "$work/keys/a.key" --pubkey "$KEYS/a.pem" >/dev/null || exit 1
name="-debug on a recorder with trusted keys"
run_update out st -debug -tftp 127.0.0.1 uImage -w
status_is "$name" 250 "$st" "$out"
expect_has "$name: the reason" "-debug refused: this recorder installs only packages signed by a key in $KEYS" "$out"
expect_eq "$name: nothing fetched" "" "$(ls -l /tmp/uImage 2>/dev/null)"
expect_eq "$name: the kernel partition untouched" "$before" "$(kernel_sum)"
rm -rf "$KEYS" "$srv/uImage" /tmp/uImage

# ---- deep trees under the relocated copy, the flash tool and the package ----
make_images
make_pkg "$srv/Program.bin" INNER-deep
rm -rf /tmp/memupdate /tmp/busybox /tmp/Program.bin
for n in memupdate busybox Program.bin; do deep "/tmp/$n" 40; done
emu-board reset-reboots
name="deep trees under /tmp/memupdate, /tmp/busybox and /tmp/Program.bin"
run_update out st -tftp 127.0.0.1 uImage -w
status_is "$name" 0 "$st" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written"; fi
expect_eq "$name: no reboot" "$NOT_REBOOTED" "$(reboots)"
rm -rf /tmp/memupdate /tmp/busybox /tmp/Program.bin

# ---- another user's process named update is no running instance ----
make_images
make_pkg "$srv/Program.bin" INNER-name
as_nobody "mkdir -p /tmp/nb && cp /bin/sleep /tmp/nb/update"
as_nobody_bg "exec /tmp/nb/update 300"
squatter=$bg
name="another user's process named update"
run_update out st -local "$srv" uImage -w
kill "$squatter" 2>/dev/null
wait "$squatter" 2>/dev/null
status_is "$name" 0 "$st" "$out"
expect_lacks "$name: not taken for an instance" "Update is running" "$out"
if flash_holds uImage; then ok "$name: the kernel is written"; else not_ok "$name: the kernel is written"; fi
rm -rf /tmp/nb

# ---- the -nimbus URL's password, in no command line while the download runs ----
# A server that records the credentials it gets and sends slowly, so that the run is watched.
cat > "$work/authserver.py" <<'EOF'
import http.server, sys, time
path, authlog = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(authlog, "a") as log:
            log.write(self.headers.get("Authorization", "-") + "\n")
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"pkg"')
        self.end_headers()
        for i in range(0, len(data), 1 << 16):
            self.wfile.write(data[i:i + (1 << 16)])
            time.sleep(0.04)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 8081), Handler).serve_forever()
EOF
head -c $((3 << 20)) /dev/urandom > "$img/pad.bin"
make_images
make_pkg "$srv/Program.bin" INNER-url --image "7=$img/pad.bin"
rm -f "$work/auth.log"
/usr/bin/python3 "$work/authserver.py" "$srv/Program.bin" "$work/auth.log" & server=$!
for _ in $(seq 1200); do (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null && break; sleep 0.1; done
URL_PASS=Url-s3cr3t-pw
expected_auth="Basic $(printf 'op:%s' "$URL_PASS" | base64)"
# The reader runs as the other user from a copy it may read.
install -m 644 "$here/cmdline_watch.py" /tmp/cmdline_watch.py
printf '%s\n' "$URL_PASS" > /tmp/url.pattern
chmod 644 /tmp/url.pattern
rm -f /tmp/sampled /tmp/sampler-ready
touch /tmp/sampling
as_nobody_bg "exec /usr/bin/python3 /tmp/cmdline_watch.py /tmp/url.pattern /tmp/sampled /tmp/sampler-ready /tmp/sampling update timeout"
sampler=$bg
for _ in $(seq 600); do [ -e /tmp/sampler-ready ] && break; sleep 0.1; done
name="-nimbus URL password"
run_update out st -nimbus "http://op:$URL_PASS@127.0.0.1:8081/Program.bin" uImage -w
rm -f /tmp/sampling
wait "$sampler"
status_is "$name" 0 "$st" "$out"
expect_has "$name: the run was watched while it worked" "seen memupdate" "$(cat /tmp/sampled)"
expect_eq "$name: no command line showed it" "" "$(grep '^shown by' /tmp/sampled | sort -u | paste -sd' ')"
expect_eq "$name: the server got it" "$expected_auth" "$(tail -n 1 "$work/auth.log" 2>/dev/null)"
expect_lacks "$name: not in the log" "$URL_PASS" "$(cat "$LOG")"
if all_cases; then
    name="-nimbus URL password in the environment word"
    rm -f "$work/auth.log"
    out=$(cd / && UPDATE_URL_USERINFO="op:$URL_PASS" timeout 600 update -nimbus http://127.0.0.1:8081/Program.bin uImage -w 2>&1 </dev/null)
    st=$?
    status_is "$name" 0 "$st" "$out"
    expect_eq "$name: the server got it" "$expected_auth" "$(tail -n 1 "$work/auth.log" 2>/dev/null)"
fi
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -f /tmp/cmdline_watch.py /tmp/url.pattern /tmp/sampled /tmp/sampler-ready

# ---- the key directory judged by its own name ----
# Keys kept elsewhere behind a link: a settings reset or a failed mount leaves the link dangling.
keyname_case() { # NAME MAKE(shell text that makes $KEYS)
    local name="key directory that is $1"
    rm -rf "$KEYS" && mkdir -p "$(dirname "$KEYS")" && eval "$2"
    make_images
    make_pkg "$srv/Program.bin" INNER-keyname
    run_update out st -local "$srv" uImage -w
    status_is "$name: unsigned package refused" 250 "$st" "$out"
    expect_has "$name: the reason" "refused: trusted keys in $KEYS cannot be read" "$out"
    if flash_holds uImage; then not_ok "$name: the kernel is not written"; else ok "$name: the kernel is not written"; fi
    head -c $((1 << 20)) /dev/urandom > "$srv/uImage"
    rm -f /tmp/uImage
    run_update out st -debug -tftp 127.0.0.1 uImage -w
    status_is "$name: -debug refused" 250 "$st" "$out"
    expect_has "$name: -debug's reason" "-debug refused: trusted keys in $KEYS cannot be read" "$out"
    expect_eq "$name: -debug fetched nothing" "" "$(ls -l /tmp/uImage 2>/dev/null)"
    rm -f "$srv/uImage"
}
keyname_case "a dangling link" "ln -s /var/runtime/keys-gone $KEYS"
if all_cases; then
    keyname_case "a link to a file" "echo key > /var/runtime/keys-file && ln -s /var/runtime/keys-file $KEYS"
    keyname_case "a FIFO" "mkfifo $KEYS"
    keyname_case "a file" "echo key > $KEYS"
fi
rm -rf "$KEYS" /var/runtime/keys-file

# ---- the package name: never a way into root's files or a device ----
secret=/var/root-only.txt
printf 'TOPSECRET-root-only-line-1\nTOPSECRET-line-2\n' > "$secret"
chmod 600 "$secret"
rm -rf /tmp/nbpkg && as_nobody "mkdir -m 755 /tmp/nbpkg && ln -s $secret /tmp/nbpkg/Program.bin"
rm -f "$LOG" && touch "$LOG" && chmod 644 "$LOG"
name="a link to a root-only file at the package name"
run_update out st -local /tmp/nbpkg all -check
status_is "$name" 255 "$st" "$out"
expect_lacks "$name: nothing of the file in the log" "TOPSECRET" "$(cat "$LOG")"
expect_lacks "$name: nor on the console" "TOPSECRET" "$out"
expect_eq "$name: the log is root's alone" "root 600" "$(stat -c '%U %a' "$LOG")"
rm -rf /tmp/nbpkg "$secret"

WDT=/dev/nvr_watchdog
wdt_opens() { cat /sys/module/nvr_board/parameters/watchdog_opens; }
name="a link to a device node at the package name"
if [ -c "$WDT" ]; then
    cat "$WDT" > /dev/null
    expect_eq "$name: the board counts the device's opens" 1 "$(wdt_opens)"
    echo 0 > /sys/module/nvr_board/parameters/watchdog_opens
    rm -rf /tmp/nbdev && as_nobody "mkdir -m 755 /tmp/nbdev && ln -s $WDT /tmp/nbdev/Program.bin"
    run_update out st -local /tmp/nbdev all -w
    status_is "$name" 255 "$st" "$out"
    expect_has "$name: refused" "package /tmp/nbdev/Program.bin is no regular file, not opened." "$out"
    expect_eq "$name: the device was never opened" 0 "$(wdt_opens)"
    rm -rf /tmp/nbdev
else
    not_ok "$name" "the board has no $WDT"
fi

# ---- trees another user keeps filling under the relocated copy's and the package's names ----
# Three writers in each tree add files from inside it until they are stopped (with a pause of
# 2 ms after every ten, so that the emulated processors are not theirs alone). The run checks the
# package it fetched.
writers=()
fill() { # DIR
    local i
    as_nobody "mkdir -m 755 $1" || { echo "cannot plant $1"; exit 1; }
    for i in 1 2 3; do
        setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "cd $1 &&
            exec 9< <(exec sleep 100000) && n=0 && while :; do
            n=\$((n+1)); : > w$i.\$n 2>/dev/null; ((n % 10)) || read -t 0.002 -u 9; done" &
        writers+=("$!")
    done
}
make_images
make_pkg "$srv/Program.bin" INNER-live
# The same run without writers first: the bound below follows what this machine takes now.
rm -rf /tmp/memupdate /tmp/Program.bin /tmp/update.*
t0=$(date +%s%N)
RUN_TIMEOUT=60 run_update out st -tftp 127.0.0.1 uImage -check
t1=$(date +%s%N)
status_is "the run the live writers are measured against" 0 "$st" "$out"
base_ms=$(((t1 - t0) / 1000000))
rm -rf /tmp/memupdate /tmp/Program.bin /tmp/update.*
fill /tmp/memupdate
fill /tmp/Program.bin
sleep 1
name="live writers at /tmp/memupdate and /tmp/Program.bin"
t0=$(date +%s%N)
RUN_TIMEOUT=60 run_update out st -tftp 127.0.0.1 uImage -check
t1=$(date +%s%N)
status_is "$name" 0 "$st" "$out"
expect_has "$name: the package checked" "check passed" "$out"
ms=$(((t1 - t0) / 1000000))
echo "# $name: $ms ms of the guest's clock, $base_ms ms without the writers"
# Held by the writers, a run ends only at the 60 s limit; beside six busy writers it may take a
# few times as long as alone, never 10 s more than that.
limit=$((base_ms * 4 + 10000))
if [ "$ms" -lt "$limit" ]; then ok "$name: done within 4 times the run alone and 10 s"; else not_ok "$name: done within 4 times the run alone and 10 s" "took $ms ms, alone $base_ms ms"; fi
expect_eq "$name: the relocated copy is root's" "root" "$(stat -c %U /tmp/memupdate 2>/dev/null)"
echo "# $name: $(find /tmp/update.* /tmp/memupdate /tmp/Program.bin -name 'w*' 2>/dev/null | wc -l) of the writers' files left"
kill "${writers[@]}" 2>/dev/null
wait "${writers[@]}" 2>/dev/null
pkill -u nobody -x sleep 2>/dev/null
rm -rf /tmp/memupdate /tmp/Program.bin /tmp/update.*

# ---- the private directory goes on every way a run ends ----
# The package is one others may write: the run reads it from a private copy.
no_private_left() { # NAME
    expect_eq "$1: no private directory left" "" "$(ls -d /tmp/update.* 2>/dev/null)"
}
ending() { # NAME EXPECTED-STATUS ARGS...
    local name="run ended by $1" want=$2
    shift 2
    rm -rf /tmp/update.*
    rm -f "$LOG"
    run_update out st "$@"
    status_is "$name" "$want" "$st" "$out"
    expect_has "$name: it read a private copy" "copied to /tmp/update." "$(cat "$LOG")"
    no_private_left "$name"
}
make_images
make_pkg "$srv/Program.bin" INNER-ends
chmod 666 "$srv/Program.bin"
ending "-check" 0 -local "$srv" uImage -check
ending "success" 0 -local "$srv" uImage -w
cp "$srv/Program.bin" "$work/good.bin"
printf 'X' | dd of="$srv/Program.bin" bs=1 seek=$((0x3000)) conv=notrunc 2>/dev/null
ending "a failure" 252 -local "$srv" uImage -w
printf '#!/bin/sh\nsleep 8\n' > "$work/slow-updater"
chmod +x "$work/slow-updater"
make_images
make_pkg "$srv/Program.bin" INNER-slow --updater "$work/slow-updater"
chmod 666 "$srv/Program.bin"
UPDATE_CLOCK_MS_PER_S=1 ending "the watch" 251 -local "$srv" uImage
name="run ended by a signal"
rm -rf /tmp/update.*
rm -f "$LOG"
(cd / && exec update -local "$srv" uImage -w </dev/null >/dev/null 2>&1) &
run=$!
for _ in $(seq 300); do grep -q "Launch update cmd" "$LOG" 2>/dev/null && break; sleep 0.1; done
expect_has "$name: handed over from a private copy" "/tmp/update." "$(ls -d /tmp/update.* 2>/dev/null)"
kill -TERM "$run"
wait "$run"
st=$?
expect_eq "$name: ended by the signal" 143 "$st"
no_private_left "$name"
for pid in $(pidof sleep); do
    [ "$(tr '\0' ' ' < "/proc/$pid/cmdline")" = "sleep 8 " ] && kill "$pid" 2>/dev/null
done
rm -f "$work/slow-updater"

finish
