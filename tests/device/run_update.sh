#!/bin/bash
# Whole update runs in the emulated recorder: full updates from each transfer with and without
# the package's own update program, "-w", "-check", a wrong checksum, the refusals of the update
# decision and a second running instance.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

# Program seconds of a tenth: the reboot's pauses and the watch's polls stay short.
export UPDATE_CLOCK_MS_PER_S=100

# ---- full updates: each transfer once, the package's own update program every other time ----
for plan in tftp:with ftp:without http:with local:without; do
    via=${plan%%:*} own=${plan#*:}
    serve "$via"
    full_update "full update by $via, $own the package's update program" "$via" "$own"
done

serve tftp
# ---- -w with a forced downgrade: installed, no reboot ----
make_images
make_pkg "$srv/Program.bin" INNER-downgrade --updater "$UPDATE_BIN" --pub R6110P00
emu-board reset-reboots
run_update out st -tftp 127.0.0.1 all -f -w
expect_eq "forced downgrade, -w: exit status" 0 "$st"
if flash_holds program && flash_holds uImage && flash_holds activex; then ok "forced downgrade, -w: installed"
else not_ok "forced downgrade, -w: installed"; fi
expect_lacks "forced downgrade, -w: no reboot message" "reboot" "$out"
expect_eq "forced downgrade, -w: no reboot" "$NOT_REBOOTED" "$(reboots)"

# ---- -check: verified, nothing written, no reboot ----
before=$(flash_sum)
record_before=$(cat "$RECORD")
make_images
make_pkg "$srv/Program.bin" INNER-check
emu-board reset-reboots
run_update out st -tftp 127.0.0.1 all -check
expect_eq "-check: exit status" 0 "$st"
expect_eq "-check: flash untouched" "$before" "$(flash_sum)"
expect_eq "-check: record untouched" "$record_before" "$(cat "$RECORD")"
expect_eq "-check: no reboot" "$NOT_REBOOTED" "$(reboots)"
expect_lacks "-check: no success message" "success" "$out"

# ---- a wrong checksum ----
make_pkg "$srv/Program.bin" INNER-badcrc --crc-sum 12345
emu-board reset-reboots
run_update out st -tftp 127.0.0.1 all -check
expect_eq "wrong checksum, -check: exit status" 252 "$st"
expect_has "wrong checksum, -check: message" "update check crc failed." "$out"
expect_eq "wrong checksum, -check: flash untouched" "$before" "$(flash_sum)"
expect_eq "wrong checksum, -check: no reboot" "$NOT_REBOOTED" "$(reboots)"
# The watch sees the failure at its next poll: with real seconds the run takes at most about
# one second longer than with program seconds of a tenth.
make_pkg "$work/Program.bin" INNER-badcrc --crc-sum 12345
mkdir -p "$work/local" && mv "$work/Program.bin" "$work/local/Program.bin"
# timed_check MS_PER_S: the milliseconds of the faster of two local -check runs in $ms (a busy
# machine only adds time), the last run's status and output in $st and $out.
timed_check() {
    local started i t
    ms=""
    for i in 1 2; do
        started=$(date +%s%N)
        out=$(cd / && UPDATE_CLOCK_MS_PER_S=$1 timeout 60 update -local "$work/local" all -check 2>&1 </dev/null)
        st=$?
        t=$(( ($(date +%s%N) - started) / 1000000 ))
        if [ -z "$ms" ] || [ "$t" -lt "$ms" ]; then ms=$t; fi
    done
}
timed_check 100; fast_ms=$ms
timed_check 1000; real_ms=$ms
expect_eq "wrong checksum, real clock: exit status" 252 "$st"
if [ $((real_ms - fast_ms)) -lt 2500 ]; then ok "wrong checksum seen within a poll (${real_ms} ms against ${fast_ms} ms)"
else not_ok "wrong checksum seen within a poll" "took ${real_ms} ms against ${fast_ms} ms"; fi
expect_has "wrong checksum: watch reports it" "err:-4!" "$out"

# ---- refusals of the update decision ----
refuse() { # NAME STATUS MESSAGE ARGS...
    local name=$1 want=$2 msg=$3
    shift 3
    before=$(flash_sum)
    emu-board reset-reboots
    run_update out st -tftp 127.0.0.1 all "$@"
    expect_eq "$name: exit status" "$want" "$st"
    expect_has "$name: message" "$msg" "$out"
    expect_eq "$name: nothing written" "$before" "$(flash_sum)"
    expect_has "$name: failure reboots" "Update failed. System reboot soon..." "$out"
    expect_eq "$name: reboot requested" "$REBOOTED" "$(reboots)"
}
make_images
make_pkg "$srv/Program.bin" INNER-same --pub "$(sed -n 's/^PUB://p' /.version)"
refuse "same version" 254 "Local version bigger than or equal as update version, not need update!"
make_pkg "$srv/Program.bin" INNER-older --pub R6110P00
refuse "older version" 254 "Local version bigger than or equal as update version, not need update!"
make_pkg "$srv/Program.bin" INNER-board --compat 'HXR-OTHER$HXR510-04M'
refuse "other board" 253 "Board type is not compatible."
refuse "other board, forced" 253 "Board type is not compatible." -f

make_images
make_pkg "$srv/Program.bin" INNER-noversion
cp /.version "$work/version"
emu-board version -
refuse "no version file, forced" 254 "open version file error" -f
emu-board version "$work/version"

# ---- a second instance ----
running_instance
before=$(flash_sum)
rm -f "$LOG"
emu-board reset-reboots
run_update out st -tftp 127.0.0.1 all
end_instance
expect_eq "second instance: only the notice" "Update is running, please wait." "$out"
expect_eq "second instance: exit status" 255 "$st"
expect_eq "second instance: nothing written" "$before" "$(flash_sum)"
expect_eq "second instance: no log" "" "$(cat "$LOG" 2>/dev/null)"
expect_eq "second instance: no reboot" "$NOT_REBOOTED" "$(reboots)"

finish
