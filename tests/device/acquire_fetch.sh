#!/bin/bash
# TFTP and FTP fetch of the package from real servers on the recorder's loopback.
# Runs inside the emulated recorder; ACQ_DRIVER names the acquisition driver.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

drv=${ACQ_DRIVER:?ACQ_DRIVER not set}
log=/var/log/update.log
work=$(t_tmpdir)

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
timeouts() { grep -c 'tftp: timeout' "$log"; }

# --- TFTP from tftpd-hpa, block size 8192 ---
mkdir -p "$work/tftp/fw"
mkpkg "$work/tftp/fw/Program.bin" "V5.2.0 build 261220" "HXR510-08M;HXR510-16M" 3000000
emu-serve tftp "$work/tftp" >/dev/null

t_case "tftp: a package fetched whole"
fresh
t_true "$drv" version 0 127.0.0.1 admin "" fw/Program.bin ""
t_cmp "$work/tftp/fw/Program.bin" /tmp/Program.bin
t_contains "$t_out" "version=0 head=<V5.2.0 build 261220> compat=<HXR510-08M;HXR510-16M>"
t_eq "loading Program.bin....
done!" "$(grep -v '^version=' <<<"$t_out")" "console"
t_file_contains "$log" "loading cmd: tftp -g -r fw/Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192"

t_case "tftp: server missing for two attempts, present for the third"
emu-serve stop tftp
fresh
(
    for _ in $(seq 900); do
        [ "$(timeouts)" -ge 2 ] && break
        sleep 0.1
    done
    emu-serve tftp "$work/tftp" >/dev/null
) &
starter=$!
t_true "$drv" version 4 127.0.0.1 admin "" fw/Program.bin ""
wait "$starter"
t_eq 2 "$(timeouts)" "failed attempts"
t_contains "$t_out" "done!"
t_contains "$t_out" "version=0 head=<V5.2.0 build 261220>"
t_cmp "$work/tftp/fw/Program.bin" /tmp/Program.bin

t_case "tftp: no server, three attempts"
emu-serve stop tftp
fresh
t_status 1 "$drv" version 0 127.0.0.1 admin "" fw/Program.bin ""
t_eq 3 "$(timeouts)" "failed attempts"
t_contains "$t_out" "load bin file failed! please try again!
Get remote bin file failed.
version=-1 "
t_lacks "$t_out" "done!"

# --- FTP from pyftpdlib with a user and a password ---
mkdir -p "$work/ftp/fw"
mkpkg "$work/ftp/fw/Program.bin" "V5.3.0 ftp" "HXR510-08M" 2000000
emu-serve ftp "$work/ftp" admin 'Ftp-Pa55' >/dev/null

t_case "ftp: a good login fetches the package, password masked"
fresh
t_true "$drv" version 1 127.0.0.1 admin 'Ftp-Pa55' fw/Program.bin ""
t_contains "$t_out" "version=0 head=<V5.3.0 ftp> compat=<HXR510-08M>"
t_cmp "$work/ftp/fw/Program.bin" /tmp/Program.bin
t_file_contains "$log" "loading cmd: ftp://admin:******@127.0.0.1/fw/Program.bin to /tmp/Program.bin"
t_lacks "$(cat "$log")" "Ftp-Pa55" "update log"
t_lacks "$t_out$t_err" "Ftp-Pa55" "console"

t_case "ftp: a wrong password fails after three attempts"
fresh
logins=$(emu-serve log ftp | grep -c 'failed login')
t_status 1 "$drv" version 1 127.0.0.1 admin 'Wrong-Pa55' fw/Program.bin ""
t_contains "$t_out" "load bin file failed! please try again!"
t_contains "$t_out" "version=-1 "
t_eq $((logins + 3)) "$(emu-serve log ftp | grep -c 'failed login')" "refused logins"
t_lacks "$(cat "$log")" "Wrong-Pa55" "update log"
t_lacks "$t_out$t_err" "Wrong-Pa55" "console"

t_case "ftp: user, password and path with blanks, quotes, ; and \$(...) are single arguments"
user='op er"; touch /tmp/pwned-user'
pass="p w'd; \$(touch /tmp/pwned-pass) \`touch /tmp/pwned-tick\`"
dir='d i r;$(touch /tmp/pwned-path)'
mkdir -p "$work/ftp2/$dir"
mkpkg "$work/ftp2/$dir/Program.bin" "V5.4.0 odd" "HXR510-08M" 100000
emu-serve ftp "$work/ftp2" "$user" "$pass" >/dev/null
fresh
rm -f /tmp/pwned-*
t_true "$drv" version 1 127.0.0.1 "$user" "$pass" "$dir/Program.bin" ""
t_contains "$t_out" "version=0 head=<V5.4.0 odd>"
t_cmp "$work/ftp2/$dir/Program.bin" /tmp/Program.bin
t_eq "" "$(ls /tmp/pwned-* 2>/dev/null)" "files made by the values"
t_lacks "$(cat "$log")" "$pass" "update log"
t_lacks "$t_out$t_err" "$pass" "console"
emu-serve stop all

t_done
