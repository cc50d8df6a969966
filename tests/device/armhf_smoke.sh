#!/bin/bash
# The self-contained device executable on the ARM recorder: a root with no libcurl, mxml or
# OpenSSL, the processor the device has, a full update from TFTP and a full update by HTTP
# through a stall and a resume.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100

t_case "the recorder is 32-bit ARM, and so is the program"
t_eq armv7l "$(uname -m)" "processor"
t_eq 01 "$(od -An -j4 -N1 -tx1 "$UPDATE_BIN" | tr -d ' ')" "ELF class (01: 32-bit)"
t_eq 0028 "$(od -An -j18 -N2 -tx2 "$UPDATE_BIN" | tr -d ' ')" "ELF machine (0028: ARM)"

t_case "the root has no libcurl, mxml or OpenSSL, and the program needs only the C library"
# The root alone (-xdev): the build trees laid in at their paths hold the static archives.
t_eq "" "$(find / -xdev \( -name 'libcurl*' -o -name 'libmxml*' -o -name 'libssl*' -o -name 'libcrypto*' \) \
    -print 2>/dev/null)" "libraries in the root"
t_run /lib/ld-linux-armhf.so.3 --list "$UPDATE_BIN"
t_eq 0 "$t_rc" "the dynamic loader's list"
t_eq "ld-linux-armhf.so.3 libc.so.6" \
    "$(awk '{ n = $1; sub(".*/", "", n); if (n !~ /^linux-vdso/) print n }' <<<"$t_out" | sort | paste -sd' ')" \
    "libraries loaded"
t_status 0 "$UPDATE_BIN" -v
t_contains "$t_out" "Board type: $(cat /proc/board_type)" "version report"

serve tftp
full_update "full update by tftp" tftp with

# The download stalls after 100000 bytes for longer than the 30 s the transfer waits for data:
# the program resumes from the received count.
serve http --stall-after 100000 --stall-for 45 --stall-then close
full_update "full update by http through a stall" http without
t_case "the http download was resumed after the stall"
requests=$(emu-serve log http)
t_contains "$requests" "stalled=" "server log"
t_contains "$requests" "range=bytes=100000- status=206" "server log"
t_file_contains "$LOG" "Http breakpoint transmission fails. err is 28/200"
emu-serve stop all

t_done
