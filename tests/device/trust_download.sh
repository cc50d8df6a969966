#!/bin/bash
# The download limit in the emulated recorder: with little room in /tmp (the recorder's memory)
# a package larger than its free space less the reserve is refused by TFTP, FTP and HTTP alike,
# and the part that arrived is removed; a package that fits is still taken.
set -uo pipefail
# A /tmp of 24 MiB: the run keeps 8 MiB of it free, its own copy takes about 3.
mount -t tmpfs -o size=24m,mode=1777 small-tmp /tmp || { echo "cannot mount a small /tmp"; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
FTP_USER=operator FTP_PASS=s3cr3t-pw
# Images and packages stay out of /tmp.
srv=/var/trust-srv
img=/var/trust-img
mkdir -p "$srv" "$img"

# A package whose program image has the given size.
big_pkg() { # MIB
    make_images
    head -c $(($1 << 20)) /dev/urandom > "$img/program.bin"
    SIZE[program]=$(($1 << 20))
    make_pkg "$srv/Program.bin" "INNER-$1M"
}
source_args() { # tftp|ftp|http
    case $1 in
        tftp) echo "-tftp 127.0.0.1" ;;
        ftp) echo "-ftp 127.0.0.1 -u $FTP_USER -p $FTP_PASS" ;;
        http) echo "-nimbus http://127.0.0.1:8080/Program.bin" ;;
    esac
}
emu-serve tftp "$srv" >/dev/null
emu-serve ftp "$srv" "$FTP_USER" "$FTP_PASS" >/dev/null
emu-serve http "$srv" --port 8080 >/dev/null

big_pkg 4
for via in tftp ftp http; do
    rm -f /tmp/Program.bin
    # shellcheck disable=SC2046
    run_update out st $(source_args $via) all -check
    expect_eq "a package of 4 MiB by $via: taken" 0 "$st"
done

big_pkg 16
while IFS='|' read -r via want; do
    name="a package of 16 MiB by $via"
    rm -f /tmp/Program.bin
    # shellcheck disable=SC2046
    run_update out st $(source_args $via) all -check
    expect_eq "$name: exit status" "$want" "$st"
    expect_has "$name: message" "the limit set by the free space of /tmp less its reserve." "$out"
    expect_eq "$name: the partial package removed" absent "$( [ -e /tmp/Program.bin ] && echo present || echo absent)"
    used=$(df -k /tmp | awk 'NR == 2 {print $3}')
    if [ "$used" -lt 8192 ]; then ok "$name: /tmp keeps its room (${used} KiB used)"
    else not_ok "$name: /tmp keeps its room" "${used} KiB used"; fi
done <<'CASES'
tftp|255
ftp|255
http|4
CASES

finish
