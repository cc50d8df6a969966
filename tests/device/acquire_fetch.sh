#!/bin/bash
# TFTP and FTP fetch of the package from real servers on the recorder's loopback.
# Runs inside the emulated recorder; ACQ_DRIVER names the acquisition driver.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

drv=${ACQ_DRIVER:?ACQ_DRIVER not set}
log=/var/log/update.log
work=$(mktemp -d /tmp/acq-fetch.XXXXXX)
passed=0 failed=0

ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; shift; [ $# -eq 0 ] || printf '  %s\n' "$@"; }
# expect NAME COMMAND...: the command succeeds
expect() { local name=$1; shift; if "$@"; then ok "$name"; else not_ok "$name" "failed: $*"; fi; }
has() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
count() { grep -cF -- "$2" <<<"$1" || true; }

# A package: head text, compatibility list, payload.
mkpkg() { # FILE HEAD COMPAT PAYLOAD_BYTES
    python3 - "$@" <<'EOF'
import os, sys
path, head, compat, n = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4])
with open(path, "wb") as f:
    f.write(head.ljust(256, b"\0") + compat.ljust(1792, b"\0") + os.urandom(n))
EOF
}

fresh() { rm -f /tmp/Program.bin; : > "$log"; }

# --- TFTP, tftpd-hpa, block size 8192 ---
mkdir -p "$work/tftp/fw"
mkpkg "$work/tftp/fw/Program.bin" "V5.2.0 build 261220" "HXR510-08M;HXR510-16M" 3000000
emu-serve tftp "$work/tftp" >/dev/null

fresh
out=$("$drv" version 0 127.0.0.1 admin "" fw/Program.bin "" 2>&1)
expect "tftp: package fetched whole" cmp -s "$work/tftp/fw/Program.bin" /tmp/Program.bin
expect "tftp: head and compatibility list read" \
    has "$out" "version=0 head=<V5.2.0 build 261220> compat=<HXR510-08M;HXR510-16M>"
expect "tftp: one attempt, done" has "$out" "done!"
expect "tftp: command logged with block size 8192" \
    has "$(cat "$log")" "loading cmd: tftp -g -r fw/Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192"

# Server missing for two attempts, started once the second has timed out.
emu-serve stop tftp
fresh
(
    for _ in $(seq 600); do
        [ "$(grep -c 'tftp: timeout' "$log")" -ge 2 ] && break
        sleep 0.1
    done
    emu-serve tftp "$work/tftp" >/dev/null
) &
starter=$!
out=$("$drv" version 4 127.0.0.1 admin "" fw/Program.bin "" 2>&1)
wait "$starter"
expect "tftp late server: two attempts timed out" test "$(grep -c 'tftp: timeout' "$log")" -eq 2
expect "tftp late server: third attempt done" has "$out" "done!"
expect "tftp late server: result 0 and package whole" \
    eval 'has "$out" "version=0 " && cmp -s "$work/tftp/fw/Program.bin" /tmp/Program.bin'

# No server at all.
emu-serve stop tftp
fresh
out=$("$drv" version 0 127.0.0.1 admin "" fw/Program.bin "" 2>&1)
expect "tftp no server: three attempts" test "$(grep -c 'tftp: timeout' "$log")" -eq 3
expect "tftp no server: failure reported, result -1" \
    eval 'has "$out" "load bin file failed! please try again!" && has "$out" "Get remote bin file failed." && has "$out" "version=-1 "'
expect "tftp no server: no done" lacks "$out" "done!"

# --- FTP, pyftpdlib with a user and a password ---
mkdir -p "$work/ftp/fw"
mkpkg "$work/ftp/fw/Program.bin" "V5.3.0 ftp" "HXR510-08M" 2000000
emu-serve ftp "$work/ftp" admin 'Ftp-Pa55' >/dev/null

fresh
out=$("$drv" version 1 127.0.0.1 admin 'Ftp-Pa55' fw/Program.bin "" 2>&1)
expect "ftp: good login fetches the package" \
    eval 'has "$out" "version=0 head=<V5.3.0 ftp>" && cmp -s "$work/ftp/fw/Program.bin" /tmp/Program.bin'
expect "ftp: password masked in the logged command" \
    has "$(cat "$log")" "loading cmd: ftpget -u admin -p ****** -- 127.0.0.1 /tmp/Program.bin fw/Program.bin"
expect "ftp: password not in the log" lacks "$(cat "$log")" "Ftp-Pa55"
expect "ftp: password not on the console" lacks "$out" "Ftp-Pa55"

fresh
out=$("$drv" version 1 127.0.0.1 admin 'Wrong-Pa55' fw/Program.bin "" 2>&1)
expect "ftp wrong password: three attempts, result -1" \
    eval 'has "$out" "load bin file failed! please try again!" && has "$out" "version=-1 "'
expect "ftp wrong password: server refused three logins" \
    test "$(emu-serve log ftp | grep -c 'failed login')" -eq 3
expect "ftp wrong password: not in the log or on the console" \
    eval 'lacks "$(cat "$log")" "Wrong-Pa55" && lacks "$out" "Wrong-Pa55"'

# Values with blanks, quotes, semicolons and command substitutions are single arguments.
user='op er"; touch /tmp/pwned-user'
pass="p w'd; \$(touch /tmp/pwned-pass) \`touch /tmp/pwned-tick\`"
dir='d i r;$(touch /tmp/pwned-path)'
mkdir -p "$work/ftp2/$dir"
mkpkg "$work/ftp2/$dir/Program.bin" "V5.4.0 odd" "HXR510-08M" 100000
emu-serve ftp "$work/ftp2" "$user" "$pass" >/dev/null
fresh
rm -f /tmp/pwned-*
out=$("$drv" version 1 127.0.0.1 "$user" "$pass" "$dir/Program.bin" "" 2>&1)
expect "ftp odd values: reach the server unchanged" \
    eval 'has "$out" "version=0 head=<V5.4.0 odd>" && cmp -s "$work/ftp2/$dir/Program.bin" /tmp/Program.bin'
expect "ftp odd values: nothing else ran" eval '! ls /tmp/pwned-* >/dev/null 2>&1'
expect "ftp odd values: password not in the log or on the console" \
    eval 'lacks "$(cat "$log")" "$pass" && lacks "$out" "$pass"'
emu-serve stop all

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
