#!/usr/bin/env bash
# Inside the emulated recorder: the version report from /.version, /proc/board_type and
# /proc/uboot_rev, the model groups, the update decision against the real identity, and
# the RAM file-system check on the guest's tmpfs and jffs2.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

update=${UPDATE_BIN:-/bin/busybox}
probe=${PACKAGE_PROBE:?PACKAGE_PROBE names the probe program}
fwpkg=${FWPKG:?FWPKG names the package tool}
work=$(mktemp -d /tmp/package_version.XXXXXX)

passed=0 failed=0
check() { # NAME WANT GOT
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    fi
}
contains() { # NAME NEEDLE HAYSTACK
    case $3 in *"$2"*) passed=$((passed + 1)) ;; *) failed=$((failed + 1)); printf 'FAIL %s: no "%s" in\n%s\n' "$1" "$2" "$3" ;; esac
}

identity() { # BOARD UBOOT VERSION-TEXT
    emu-board restore
    emu-board set board_type "$1"
    emu-board set uboot_rev "$2"
    printf '%b' "$3" > "$work/version"
    emu-board version "$work/version"
}

# --- the report
identity HXR510-04M "U-Boot 2010.06-77 (Dec 20 2026)" 'PUB:B3601P05\nINN:HXRV610R300B01\nBUILD:2026-12-20 10:11:12\n'
check "report" "Current version: B3601P05
Inerversion: HXRV610R300B01
Board type: HXR510-04M
Uboot version: U-Boot 2010.06-77 (Dec 20 2026)
Build date: 2026-12-20 10:11:12" "$("$update" -version 2>&1)"
check "report status" 0 "$("$update" -version >/dev/null 2>&1; echo $?)"
check "inner version" "Inerversion: HXRV610R300B01" "$("$update" -innerversion 2>&1)"

identity HXR510-04M U1 'other line\nBUILD:2026-12-20\nINN:   I2 trailing\nPUB:B3601P01\nPUB:B3601P02\n'
check "keys in any order, last wins, date alone" "Current version: B3601P02
Inerversion: I2
Board type: HXR510-04M
Uboot version: U1
Build date: 2026-12-20 " "$("$update" -version 2>/dev/null)"

# --- missing and broken sources
identity HXR510-04M U1 'PUB:B3601P05\nINN:I1\nBUILD:2026-12-20 10:11:12\n'
emu-board version -
check "no /.version" "open version file error
Current version: Unknown
Inerversion: Unknown
Board type: HXR510-04M
Uboot version: U1
Build date:  " "$("$update" -version 2>/dev/null)"

identity HXR510-04M U1 'PUB:B3601P05\nINN:I1\nBUILD:2026-12-20 10:11:12\n'
emu-board hide board_type uboot_rev
check "no board files" "Current version: B3601P05
Inerversion: I1
Board type: Unknown
Uboot version: Unknown
Build date: 2026-12-20 10:11:12" "$("$update" -version 2>/dev/null)"

emu-board restore
emu-board break board_type
check "unreadable board type" "Board type: Unknown" "$("$update" -version 2>/dev/null | grep '^Board type')"

emu-board restore
emu-board set-raw board_type "HXR510-04M"
check "board type without newline loses its last character" "Board type: HXR510-04" \
    "$("$update" -version 2>/dev/null | grep '^Board type')"
emu-board restore

# --- model groups
for row in "HXR-K200-C4@16:B 1 C 0" "HXR-K200-C8@32:B 1 C 0" "HXR510-04M:B 0 C 1" "HXR510-16T-Q8:B 0 C 1" \
           "HXR510-08M-X:B 0 C 0" "NVR-OTHER:B 0 C 0"; do
    emu-board set board_type "${row%%:*}"
    check "groups ${row%%:*}" "${row#*:}" "$("$probe" groups)"
done

# --- update decision against the device's identity
identity HXR510-04M U1 'PUB:B3601P05\nINN:LOCAL-INN\n'
printf 'kernel' > "$work/uImage"
make_pkg() { "$fwpkg" create -o "$work/Program.bin" --inner IMG-INN --pub "$1" --compat "$2" --image 3="$work/uImage"; }
make_pkg B3601P06 'HXR510-08M$HXR510-04M'
crc=$("$fwpkg" list "$work/Program.bin" | sed -n 's/^crcSum: //p')
check "newer, compatible" "result 0 crc $crc pub B3601P06 localinner LOCAL-INN" "$("$probe" decide "$work/Program.bin" 2>/dev/null | tail -1)"
make_pkg B3601P05 HXR510-04M
contains "equal" "result -2 " "$("$probe" decide "$work/Program.bin" 2>/dev/null | tail -1)"
contains "equal, forced" "result 0 " "$("$probe" decide "$work/Program.bin" 1 2>/dev/null)"
make_pkg B3601P06 HXR510-08M
contains "incompatible, forced" "result -3 " "$("$probe" decide "$work/Program.bin" 1 2>/dev/null)"
emu-board hide board_type
make_pkg B3601P06 'HXR510-04M$Unknown'
contains "unreadable board type matches Unknown" "result 0 " "$("$probe" decide "$work/Program.bin" 2>/dev/null | tail -1)"
emu-board restore
emu-board version -
make_pkg B3601P06 HXR510-04M
contains "no /.version, forced" "result -2 " "$("$probe" decide "$work/Program.bin" 1 2>/dev/null)"

# --- RAM file systems
mkdir -p /var/runtime
: > /var/runtime/Program.bin
: > /tmp/Program.bin
out=$("$probe" ramfs /var/runtime/Program.bin)
check "jffs2 is not RAM" "update file /var/runtime/Program.bin in fs 0x72b6 (neither 0x1021994 nor 0x858458f6).
0" "$out"
check "tmpfs is RAM" 1 "$("$probe" ramfs /tmp/Program.bin)"
check "fetched package never relocated" 0 "$("$probe" relocate /tmp/Program.bin)"
check "package on jffs2 relocated" 1 "$("$probe" relocate /var/runtime/Program.bin | tail -1)"
cp /tmp/Program.bin "$work/Program.bin"
check "package elsewhere on tmpfs stays" 0 "$("$probe" relocate "$work/Program.bin")"
rm -f /var/runtime/Program.bin /tmp/Program.bin
rm -rf "$work"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
