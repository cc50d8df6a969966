#!/usr/bin/env bash
# Inside the emulated recorder: the version report from /.version, /proc/board_type and
# /proc/uboot_rev, the model groups, the update decision against the real identity, and
# the RAM file-system check on the guest's tmpfs and jffs2.
. "$(dirname "$0")/lib.sh"

update=${UPDATE_BIN:-/bin/busybox}
probe=${PACKAGE_PROBE:?PACKAGE_PROBE names the probe program}
fwpkg=${FWPKG:?FWPKG names the package tool}
work=$(t_tmpdir)

identity() { # BOARD UBOOT VERSION-TEXT
    emu-board restore
    emu-board set board_type "$1"
    emu-board set uboot_rev "$2"
    printf '%b' "$3" > "$work/version"
    emu-board version "$work/version"
}
report() { "$update" -version 2>/dev/null; }

t_case "-version prints the five report lines"
identity HXR510-04M "U-Boot 2010.06-77 (Dec 20 2026)" 'PUB:B3601P05\nINN:HXRV610R300B01\nBUILD:2026-12-20 10:11:12\n'
t_status 0 "$update" -version
t_eq "Current version: B3601P05
Inerversion: HXRV610R300B01
Board type: HXR510-04M
Uboot version: U-Boot 2010.06-77 (Dec 20 2026)
Build date: 2026-12-20 10:11:12" "$t_out"
t_eq "" "$t_err" "standard error"

t_case "-innerversion prints the internal version"
t_status 0 "$update" -innerversion
t_eq "Inerversion: HXRV610R300B01" "$t_out"

t_case "version keys in any order, the last one counts, a date alone"
identity HXR510-04M U1 'other line\nBUILD:2026-12-20\nINN:   I2 trailing\nPUB:B3601P01\nPUB:B3601P02\n'
t_eq "Current version: B3601P02
Inerversion: I2
Board type: HXR510-04M
Uboot version: U1
Build date: 2026-12-20 " "$(report)"

t_case "without /.version the versions are Unknown"
identity HXR510-04M U1 'PUB:B3601P05\nINN:I1\nBUILD:2026-12-20 10:11:12\n'
emu-board version -
t_eq "open version file error
Current version: Unknown
Inerversion: Unknown
Board type: HXR510-04M
Uboot version: U1
Build date:  " "$(report)"

t_case "without the board files board type and boot loader are Unknown"
identity HXR510-04M U1 'PUB:B3601P05\nINN:I1\nBUILD:2026-12-20 10:11:12\n'
emu-board hide board_type uboot_rev
t_eq "Current version: B3601P05
Inerversion: I1
Board type: Unknown
Uboot version: Unknown
Build date: 2026-12-20 10:11:12" "$(report)"

t_case "an unreadable board type is Unknown"
emu-board restore
emu-board break board_type
t_eq "Board type: Unknown" "$(report | grep '^Board type')"

t_case "a board type without a final newline loses its last character"
emu-board restore
emu-board set-raw board_type "HXR510-04M"
t_eq "Board type: HXR510-04" "$(report | grep '^Board type')"
emu-board restore

t_case "model groups from the board type"
for row in "HXR-K200-C4@16:B 1 C 0" "HXR-K200-C8@32:B 1 C 0" "HXR510-04M:B 0 C 1" "HXR510-16T-Q8:B 0 C 1" \
           "HXR510-08M-X:B 0 C 0" "NVR-OTHER:B 0 C 0"; do
    emu-board set board_type "${row%%:*}"
    t_eq "${row#*:}" "$("$probe" groups)" "${row%%:*}"
done

printf 'kernel' > "$work/uImage"
make_pkg() { "$fwpkg" create -o "$work/Program.bin" --inner IMG-INN --pub "$1" --compat "$2" --image 3="$work/uImage"; }
decide() { "$probe" decide "$work/Program.bin" "$@" 2>/dev/null | tail -1; }

t_case "a newer compatible package may go on"
identity HXR510-04M U1 'PUB:B3601P05\nINN:LOCAL-INN\n'
make_pkg B3601P06 'HXR510-08M$HXR510-04M'
crc=$("$fwpkg" list "$work/Program.bin" | sed -n 's/^crcSum: .* (head text "\(.*\)")$/\1/p')
t_eq "result 0 crc $crc pub B3601P06 localinner LOCAL-INN" "$(decide)"

t_case "an equal version needs no update unless forced"
make_pkg B3601P05 HXR510-04M
t_contains "$(decide)" "result -2 "
t_contains "$(decide 1)" "result 0 "

t_case "an incompatible board is refused even when forced"
make_pkg B3601P06 HXR510-08M
t_contains "$(decide 1)" "result -3 "

t_case "an unreadable board type matches only a list naming Unknown"
emu-board hide board_type
make_pkg B3601P06 'HXR510-04M$Unknown'
t_contains "$(decide)" "result 0 "
make_pkg B3601P06 'HXR510-04M'
t_contains "$(decide)" "result -3 "
emu-board restore

t_case "without /.version even a forced update is refused"
emu-board version -
make_pkg B3601P06 HXR510-04M
t_contains "$(decide 1)" "result -2 "

t_case "a package on jffs2 is not in RAM and needs relocation"
t_eq "jffs2" "$(stat -f -c %T /var/runtime)" "file system of /var/runtime"
: > /var/runtime/Program.bin
t_eq "update file /var/runtime/Program.bin in fs 0x72b6 (neither 0x1021994 nor 0x858458f6).
0" "$("$probe" ramfs /var/runtime/Program.bin)"
t_eq 1 "$("$probe" relocate /var/runtime/Program.bin | tail -1)"
rm -f /var/runtime/Program.bin

t_case "a package on tmpfs is in RAM; /tmp/Program.bin is never examined"
t_eq "tmpfs" "$(stat -f -c %T "$work")" "file system of $work"
: > "$work/Program.bin"
t_eq 1 "$("$probe" ramfs "$work/Program.bin")"
t_eq 0 "$("$probe" relocate "$work/Program.bin")"
rm -f /tmp/Program.bin
t_eq 0 "$("$probe" relocate /tmp/Program.bin)"

t_done
