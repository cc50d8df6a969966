#!/bin/bash
# The device executable as a recorder of the class meets it: its processor, a root with busybox
# and the device tools but no C library, and a Linux 3.0 kernel (every newer system call
# answers ENOSYS, kernel-floor). In that root and under that floor: the version report, a full
# update from TFTP, a full update by HTTP through a stall and a resume (with neither
# /etc/hosts nor /etc/resolv.conf), -nimbus by host name (/etc/hosts and a DNS server), https
# against the recorder's CA store (the bundle, the hashed directory, none), a direct image load
# with -debug, and the flash applets. Ends with the denied calls the program fell back from.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"
. "$here/tls_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
root=$(emu-device-root)
denied=$work/denied
# Every run of the program: chrooted in the device root, under the Linux 3.0 floor.
RUN_UNDER=(kernel-floor --root "$root" --report "$denied" --)
in_device() { t_run "${RUN_UNDER[@]}" "$@"; }

t_case "the recorder is 32-bit ARM, and so is the program"
t_eq armv7l "$(uname -m)" "processor"
t_eq 01 "$(od -An -j4 -N1 -tx1 "$UPDATE_BIN" | tr -d ' ')" "ELF class (01: 32-bit)"
t_eq 0028 "$(od -An -j18 -N2 -tx2 "$UPDATE_BIN" | tr -d ' ')" "ELF machine (0028: ARM)"

t_case "the device root has no C library and no libcurl, mxml or OpenSSL, and runs this program"
# The root's own files (-xdev): the shared /dev, /proc, /tmp ... and the full root are mounts.
t_eq "" "$(find "$root" -xdev \( -name 'ld-linux*' -o -name 'libc.so*' -o -name 'libc-*' -o -name 'ld.so*' \
    -o -name 'libcurl*' -o -name 'libmxml*' -o -name 'libssl*' -o -name 'libcrypto*' \) -print)" "libraries"
t_eq "" "$(ls -d "$root"/lib "$root"/lib32 "$root"/usr/lib/arm-linux-gnueabihf "$root"/etc/ld.so.cache \
    "$root"/etc/nsswitch.conf 2>/dev/null)" "loader paths, loader cache, name-service switch"
t_cmp "$UPDATE_BIN" "$root/bin/busybox"

t_case "a dynamic executable cannot start in the device root, but starts in the full root"
cp /usr/bin/true "$work/dynamic-true"
t_status 0 "$work/dynamic-true"
t_status 127 kernel-floor --root "$root" -- "$work/dynamic-true"
t_contains "$t_err" "No such file or directory" "exec error (no /lib/ld-linux-armhf.so.3)"

t_case "the floor answers ENOSYS from call 376 up, not below it, not to the ARM private calls, in every process"
probe="import ctypes
libc = ctypes.CDLL(None, use_errno=True)
for nr, args in ((375, (-1, 0)), (376, (0, 0, 0, 0, 0, 0)), (384, (0, 0, 0)), (0xf0002, (0, 0, 0))):
    ctypes.set_errno(0)
    r = libc.syscall(nr, *args)
    print(nr, r, ctypes.get_errno())"
# The probe runs in a child of the shell that kernel-floor started.
t_status 0 kernel-floor --report "$work/probe" -- sh -c 'python3 -c "$1"; exit $?' sh "$probe"
t_eq "375 -1 9
376 -1 38
384 -1 38
983042 0 0" "$t_out" "setns: EBADF; process_vm_readv, getrandom: ENOSYS; cacheflush: 0"
t_eq "376 384" "$(awk '$1 == 376 || $1 == 384 || $1 == 375 || $1 >= 983040 { print $1 }' "$work/probe" |
    sort -un | paste -sd' ')" "calls reported"

t_case "the version report in the device root"
in_device update -v
t_eq 0 "$t_rc" "status"
t_contains "$t_out" "Board type: $(cat /proc/board_type)" "version report"

serve tftp
full_update "full update by tftp" tftp with

# The download stalls after 100000 bytes for longer than the 30 s the transfer waits for data:
# the program resumes from the received count. A numeric address needs no name-service file.
mkdir -p "$work/etc"
mv "$root/etc/hosts" "$root/etc/resolv.conf" "$work/etc/"
serve http --stall-after 100000 --stall-for 45 --stall-then close
full_update "full update by http through a stall, without /etc/hosts and /etc/resolv.conf" http without
t_case "the http download was resumed after the stall"
# The stalled answer is logged when its 45 s pause ends, which a run on the test clock can beat.
for _ in $(seq 240); do
    requests=$(emu-serve log http)
    case $requests in *stalled=*) break ;; esac
    sleep 0.5
done
t_contains "$requests" "stalled=" "server log"
t_contains "$requests" "range=bytes=100000- status=206" "server log"
t_file_contains "$LOG" "Http breakpoint transmission fails. err is 28/200"
mv "$work/etc/hosts" "$work/etc/resolv.conf" "$root/etc/"

t_case "-nimbus by host names: one from /etc/hosts, one answered by the DNS server of resolv.conf"
serve http
printf '127.0.0.1\tfw-hosts.example\n' >> "$root/etc/hosts"
python3 "$here/dns_server.py" --log "$work/dns.log" fw-dns.example=127.0.0.1 >/dev/null 2>&1 &
dns_pid=$!
for _ in $(seq 1200); do grep -q '^ready' "$work/dns.log" 2>/dev/null && break; sleep 0.1; done
downloads() { emu-serve log http | grep -c 'GET /Program.bin range=- status=200'; }
nimbus_check() { # HOST: a fresh download of the package by that name, checked, nothing written
    rm -f /tmp/Program.bin /tmp/download_stat.log /tmp/update_rate.log
    in_device update -nimbus "http://$1:8080/Program.bin" all -check
}
before=$(downloads)
for name in fw-hosts.example fw-dns.example; do
    nimbus_check "$name"
    t_eq 0 "$t_rc" "$name: status"
    t_contains "$t_out" "check passed: the package can be installed, nothing was written." "$name: check"
done
t_eq $((before + 2)) "$(downloads)" "whole downloads"
t_file_contains "$work/dns.log" "query fw-dns.example type=1 rcode=0"
nimbus_check fw-none.example
t_eq 4 "$t_rc" "a name known nowhere: status (the download failed)"
t_contains "$t_out" "Http breakpoint transmission fails. err is 6/0" "a name known nowhere: cannot resolve"
t_eq $((before + 2)) "$(downloads)" "a name known nowhere: no download"
t_file_contains "$work/dns.log" "query fw-none.example type=1 rcode=3"
kill "$dns_pid" 2>/dev/null
wait "$dns_pid" 2>/dev/null

# https: the recorder's store holds the test CA, as the bundle file or only hashed in the
# directory. A server whose certificate chains to it and names the host installs; one for another
# name, a self-signed one, and any server on a recorder with no store are refused, nothing written.
TLS_CERTS=$root/etc/ssl/certs
mkdir -p "$root/etc/ssl"
tls_setup "$work/tls"
tls_serve "$work/tls"
https_install() { # STORE: a fresh package installed from the server of the good certificate
    tls_store "$1" "$work/tls"
    make_images
    make_pkg "$work/tls/www/Program.bin" "INNER-https-$1"
    rm -f /tmp/Program.bin
    run_update out st -nimbus "https://localhost:$TLS_PORT_GOOD/Program.bin" all
    expect_eq "https, CA in the $1: exit status" 0 "$st"
    if flash_holds program && flash_holds uImage && flash_holds activex; then ok "https, CA in the $1: installed"
    else not_ok "https, CA in the $1: installed" "$(tail -n 5 <<<"$out")"; fi
}
https_refused() { # NAME PORT LINE: refused with its closing line, the flash untouched
    local before
    before=$(flash_sum)
    rm -f /tmp/Program.bin
    run_update out st -nimbus "https://localhost:$2/Program.bin" all
    expect_eq "$1: exit status" 4 "$st"
    expect_has "$1: closing line" "$3" "$out"
    expect_eq "$1: flash untouched" "$before" "$(flash_sum)"
}
https_install bundle
kept="nothing written: every partition keeps its contents"
https_refused "https, a certificate for another name" "$TLS_PORT_OTHER" \
    "update failed: the download failed: the server's certificate names another host than localhost; $kept;"
https_refused "https, a self-signed certificate" "$TLS_PORT_SELF" \
    "update failed: the download failed: the server's certificate is not trusted by the CA store /etc/ssl/certs/ca-certificates.crt; $kept;"
https_install directory
tls_store none "$work/tls"
https_refused "https, a recorder with no CA store" "$TLS_PORT_GOOD" \
    "update failed: the download failed: no CA store at /etc/ssl/certs/ca-certificates.crt or /etc/ssl/certs; $kept;"
tls_store restore "$work/tls"
tls_stop

debug_kernel_load
emu-serve stop all

t_case "the flash applets in the device root: flash_eraseall, then flashcp of a region"
head -c 300000 /dev/urandom > "$work/blob"
dev=${MTD[activex]}
in_device /bin/busybox flash_eraseall "$dev"
t_eq 0 "$t_rc" "flash_eraseall status"
in_device /bin/busybox flashcp -g 1000 -l 204800 -o 0x20000 "$work/blob" "$dev"
t_eq 0 "$t_rc" "flashcp status"
t_true cmp -s -n 204800 <(tail -c +1001 "$work/blob") <(tail -c +$((0x20000 + 1)) "$dev")
t_eq 0 "$(head -c $((0x20000)) "$dev" | tr -d '\377' | wc -c)" "bytes before the region that are not 0xff"

t_case "the program fell back from the system calls Linux 3.0 lacks"
# Numbers to names from the kernel's ARM EABI table.
declare -A call_name=()
while read -r name nr; do call_name[$nr]=$name; done < <(
    sed -n 's/^#define __NR_\([a-z0-9_]*\) (__NR_SYSCALL_BASE + \([0-9]*\))$/\1 \2/p' \
        /usr/include/arm-linux-gnueabihf/asm/unistd-eabi.h)
# The program's own processes: the started one in the root, its relocated copy and the flash
# tool copy in /tmp; not the emulator's tools.
program_calls=$(awk -v r="$root" '$2 == r "/usr/bin/busybox" || $2 ~ "^" r "/tmp/" { print $1 }' "$denied" |
    sort -n | uniq -c)
t_ne "" "$program_calls" "denied calls of the program"
while read -r count nr; do
    [ -z "$nr" ] || t_note "denied $nr ${call_name[$nr]:-?} ($count times)"
done <<< "$program_calls"

t_done
