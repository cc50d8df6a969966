#!/bin/bash
# The operator's closing line of failed runs in the emulated recorder: for each course, the exit
# status, the line (on the console and in the log, before the run's last line) and every MTD
# device unchanged. CLOSING_CASES=smoke runs one case of each kind that is quick; the download
# stall (about 35 s of the network's clock) only in the full set.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"
. "$here/tls_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
cases=${CLOSING_CASES:-all}

# Every MTD device whole, one checksum each: a failed run leaves all of them as they were.
all_mtd_sums() {
    local d
    sync
    for d in /dev/mtd[0-9] /dev/mtd[0-9][0-9]; do
        [ -c "$d" ] && printf '%s %s\n' "$d" "$(md5sum < "$d" | cut -d' ' -f1)"
    done
}

# closing NAME STATUS LINE ARGS...: "update ARGS" ends with STATUS and its closing line is LINE
# (a line of the console and of the log, before the run's last line); no MTD device changed.
# The flash as it was before the first case: no case may change it.
closing() {
    local name=$1 want=$2 line=$3 out st last next
    shift 3
    rm -f "$LOG"
    run_update out st "$@"
    expect_eq "$name: exit status" "$want" "$st"
    last=$(grep -E '^update (failed|not done): ' <<<"$out" | tail -n 1)
    expect_eq "$name: closing line" "$line" "$last"
    expect_has "$name: closing line in the log" "$line" "$(cat "$LOG" 2>/dev/null)"
    # The run's own last line stays last: the closing line is last, or just before it.
    next=$(grep -A1 -F -- "$line" <<<"$out" | sed -n 2p)
    case $next in
        "" | "Update failed. System reboot soon..." | "load or update failed!"*) ok "$name: closing line before the last line" ;;
        *) not_ok "$name: closing line before the last line" "followed by [$next]" ;;
    esac
    expect_eq "$name: every MTD device unchanged" "$flash_before" "$(all_mtd_sums)"
    echo "CLOSING|$name|$st|$last"
}

# The configuration file system (jffs2 on mtd3) erases and marks its free blocks on its own for a
# while after it is mounted: the checks begin once its partition holds still.
settle_sum=""
for _ in $(seq 60); do
    sync
    now=$(md5sum < /dev/mtd3)
    [ "$now" = "$settle_sum" ] && break
    settle_sum=$now
    sleep 2
done

flash_before=$(all_mtd_sums)
NOTHING="nothing written: every partition keeps its contents"
BOARD=$(cat /proc/board_type)
pkg_size() { stat -c %s "$1"; }

stick=/mnt/usb
mkdir -p "$stick"

# ---- the package's checks ----
make_images
make_pkg "$stick/Program.bin" INNER-board --compat 'HXR-OTHER$HXR-K200-C4@16'
closing "other board" 253 \
    "update failed: the package is not for this board (this board is $BOARD, the package's list: HXR-OTHER, HXR-K200-C4@16); $NOTHING; use a package whose list names $BOARD." \
    -local "$stick" all

closing "other board, -check" 253 \
    "update failed: the package is not for this board (this board is $BOARD, the package's list: HXR-OTHER, HXR-K200-C4@16); $NOTHING; use a package whose list names $BOARD." \
    -local "$stick" all -check

make_pkg "$work/whole.bin" INNER-cut
whole=$(pkg_size "$work/whole.bin")
head -c 200000 "$work/whole.bin" > "$stick/Program.bin"
closing "cut copy" 252 \
    "update failed: the package /mnt/usb/Program.bin is cut short: the file is 200000 of $((whole)) bytes; $NOTHING; copy or fetch the whole package again." \
    -local "$stick" all

make_pkg "$stick/Program.bin" INNER-word
closing "unknown word" 255 \
    "update failed: kernel is not a component (the words are all, uImage, program, config, u-boot, activex, slvaeuboot, slavekernel, slaveprogram) and the package has no update program of its own to ask; $NOTHING; run the update again with one of those words." \
    -local "$stick" kernel

closing "missing directory" 255 \
    "update failed: no package at /mnt/nothing/Program.bin (No such file or directory); $NOTHING; put the package there, or name the directory that holds it." \
    -local /mnt/nothing all

make_pkg "$stick/Program.bin" INNER-checksum --crc-sum 12345
closing "wrong checksum" 252 \
    "update failed: the package /mnt/usb/Program.bin does not match its checksum: it is damaged; $NOTHING; copy or fetch the package again." \
    -local "$stick" all

# A /tmp with less room than the package and the installation's reserve. The guest's own /tmp
# comes back when the small one is taken off again.
head -c 6291456 /dev/urandom > "$img/program.bin"
make_pkg "$stick/Program.bin" INNER-big
big=$(pkg_size "$stick/Program.bin")
make_images
mount -t tmpfs -o size=40m tmpfs /tmp
head -c 21000000 /dev/zero > /tmp/filler
closing_tmp_free() { # the bytes /tmp has free now, as the program counts them (after its copy of itself)
    grep -o 'does not fit in /tmp: [0-9]* bytes free' <<<"$1" | grep -o '[0-9]*'
}
rm -f "$LOG"
run_update out st -local "$stick" all
free=$(closing_tmp_free "$out")
line="update failed: the package ($big bytes) does not fit in /tmp: $free bytes free there, less the 8192 KiB the installation keeps, take at most $((free - 8388608)) bytes; $NOTHING; free space in /tmp (or restart the recorder) and run the update again."
t_case "full /tmp: free space as df counts it"
t_eq 1 "$(( free > 8388608 && free < 20000000 ))" "free bytes [$free] within the small /tmp"
umount /tmp
expect_eq "full /tmp: exit status" 255 "$st"
expect_eq "full /tmp: closing line" "$line" "$(grep -E '^update failed: ' <<<"$out" | tail -n 1)"
expect_eq "full /tmp: every MTD device unchanged" "$flash_before" "$(all_mtd_sums)"
echo "CLOSING|full /tmp|$st|$line"

# A recorder with a trusted key and a package signed by another.
keys=$work/keys
mkdir -p "$keys" /etc/update/keys
"$FWPKG" keygen --key "$keys/a.key" --pubkey "$keys/a.pub" >/dev/null
"$FWPKG" keygen --key "$keys/b.key" --pubkey "$keys/b.pub" >/dev/null
cp "$keys/a.pub" /etc/update/keys/a.pem
make_pkg "$stick/Program.bin" INNER-signed
"$FWPKG" sign --key "$keys/b.key" "$stick/Program.bin" >/dev/null
closing "bad signature" 250 \
    "update failed: the package /mnt/usb/Program.bin is refused: signed by a key that is not trusted; $NOTHING; use a package signed by a key in /etc/update/keys." \
    -local "$stick" all
rm -rf /etc/update/keys

# -debug with an image the server does not have.
serve tftp
closing "-debug, no image on the server" 255 \
    "update failed: the tftp fetch of uImage from 127.0.0.1 failed; $NOTHING; check that the server runs and serves that file, and the recorder reaches it." \
    -tftp 127.0.0.1 uImage -debug
emu-serve stop tftp >/dev/null

# ---- downloads ----
rm -f /tmp/Program.bin
closing "cannot resolve" 4 \
    "update failed: the download failed: cannot resolve nvr-fw.invalid; $NOTHING; check the host name of the URL and the recorder's /etc/hosts and /etc/resolv.conf." \
    -nimbus http://nvr-fw.invalid/Program.bin all
closing "cannot connect" 4 \
    "update failed: the download failed: cannot connect to 127.0.0.1:8099; $NOTHING; check that the server runs there and that the recorder reaches it." \
    -nimbus http://127.0.0.1:8099/Program.bin all
make_pkg "$srv/Program.bin" INNER-http
serve http
closing "HTTP 404" 2 \
    "update failed: the download failed: HTTP status 404 from 127.0.0.1:8080; $NOTHING; check the URL and that the server holds the package there." \
    -nimbus http://127.0.0.1:8080/missing/Program.bin all
if [ "$cases" = all ]; then
    serve http --stall-before 45
    closing "stall" 4 \
        "update failed: the download failed: no data for 30 s from 127.0.0.1:8080; $NOTHING; check the network and run the update again." \
        -nimbus http://127.0.0.1:8080/Program.bin all
fi
emu-serve stop http >/dev/null

# ---- https: the recorder's CA store ----
tls_setup "$work/tls"
make_pkg "$work/tls/www/Program.bin" INNER-https
tls_serve "$work/tls"
tls_store bundle "$work/tls"
closing "https, certificate for another host" 4 \
    "update failed: the download failed: the server's certificate names another host than localhost; $NOTHING; use the host name the certificate names in the URL, or give the server a certificate for it." \
    -nimbus "https://localhost:$TLS_PORT_OTHER/Program.bin" all
closing "https, self-signed certificate" 4 \
    "update failed: the download failed: the server's certificate is not trusted by the CA store /etc/ssl/certs/ca-certificates.crt; $NOTHING; give the server a certificate from a CA in that store, or add its CA there." \
    -nimbus "https://localhost:$TLS_PORT_SELF/Program.bin" all
tls_store none "$work/tls"
closing "https, no CA store" 4 \
    "update failed: the download failed: no CA store at /etc/ssl/certs/ca-certificates.crt or /etc/ssl/certs; $NOTHING; install the CA certificates as /etc/ssl/certs/ca-certificates.crt or hashed in /etc/ssl/certs." \
    -nimbus "https://localhost:$TLS_PORT_GOOD/Program.bin" all

# The CA only in the hashed directory, then in the bundle: the package installs.
for store in directory bundle; do
    tls_store "$store" "$work/tls"
    make_images
    make_pkg "$work/tls/www/Program.bin" "INNER-https-$store"
    rm -f /tmp/Program.bin
    run_update out st -nimbus "https://localhost:$TLS_PORT_GOOD/Program.bin" all
    expect_eq "https, CA in the $store: exit status" 0 "$st"
    if flash_holds program && flash_holds uImage; then ok "https, CA in the $store: installed"
    else not_ok "https, CA in the $store: installed" "$(tail -n 5 <<<"$out")"; fi
done
tls_store restore "$work/tls"
tls_stop
t_note "the cases took $SECONDS s of the guest's clock"

finish
