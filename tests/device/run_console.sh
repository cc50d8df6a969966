#!/bin/bash
# The update run at the console of the emulated recorder: the u-boot confirmation answered on a
# pseudo-terminal, the progress watch's time-out, and direct image loading with "-debug".
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
# Each step is bounded well inside the test's limit, so a step that hangs fails alone and by name.
RUN_TIMEOUT=90
emu-serve tftp "$srv" >/dev/null

# ---- u-boot: the package's update program asks at the console ----
# name | keys typed | accepted?
cases=(
    "y|y\\r|yes"
    "capital Y|Y\\r|no"
    "yes with a blank|yes \\r|no"
    "n, backspace, cursor key, y|n\\b\\e[Ay\\r|yes"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name keys accepted <<< "$c"
    name="u-boot, $name"
    before=$(head -c "${SIZE[uboot]}" "${MTD[uboot]}" | md5sum)
    make_images
    make_pkg "$srv/Program.bin" "INNER-uboot" --updater "$UPDATE_BIN"
    emu-board reset-reboots
    t0=$SECONDS
    out=$(cd / && python3 "$here/run_pty.py" --timeout 90 --answer "$keys" -- update -local "$srv" u-boot -w)
    echo "# $name: $((SECONDS - t0)) s"
    expect_has "$name: asked" "warning: it will be a risk to update u-boot!" "$out"
    expect_has "$name: prompt" "please confirm (y/n):" "$out"
    expect_has "$name: terminal echoes again" "echo=on canon=on" "$out"
    if [ "$accepted" = yes ]; then
        expect_has "$name: exit status" "exit=0 " "$out"
        if flash_holds uboot; then ok "$name: u-boot written"; else not_ok "$name: u-boot written"; fi
        expect_eq "$name: no reboot (-w)" "$NOT_REBOOTED" "$(reboots)"
    else
        expect_has "$name: exit status" "exit=255 " "$out"
        expect_has "$name: refused" "user quit updating u-boot.bin!" "$out"
        expect_eq "$name: u-boot untouched" "$before" "$(head -c "${SIZE[uboot]}" "${MTD[uboot]}" | md5sum)"
        expect_has "$name: failure reboots" "Update failed. System reboot soon..." "$out"
        # The package's program fails and reboots, then this one does.
        expect_eq "$name: reboot requested" "sigterm 6 rmc 2 command 0" "$(reboots)"
    fi
done

# ---- the watch: no new progress for more than 600 polls ----
# The package's update program takes far longer than 600 program seconds of a millisecond,
# also when a loaded machine stretches each of them.
printf '#!/bin/sh\nsleep 40\n' > "$work/slow-updater"
chmod +x "$work/slow-updater"
make_images
make_pkg "$srv/Program.bin" INNER-slow --updater "$work/slow-updater"
emu-board reset-reboots
run_update_fast() { out=$(cd / && UPDATE_CLOCK_MS_PER_S=1 timeout 60 update "$@" 2>&1 </dev/null); st=$?; }
t0=$SECONDS
run_update_fast -tftp 127.0.0.1 all
echo "# stalled progress: $((SECONDS - t0)) s"
expect_eq "stalled progress: exit status" 251 "$st"
expect_has "stalled progress: failure" "Update failed. System reboot soon..." "$out"
expect_lacks "stalled progress: no success" "success" "$out"
# Pauses of a millisecond: SIGTERMs that follow each other that closely may merge.
seen=$(reboots)
if [[ $seen =~ ^sigterm\ [1-3]\ rmc\ 1\ command\ 0$ ]]; then ok "stalled progress: reboot requested"
else not_ok "stalled progress: reboot requested" "saw: $seen"; fi
pkill -f "$work/slow-updater" 2>/dev/null || true
for pid in $(pidof sleep); do
    [ "$(tr '\0' ' ' < "/proc/$pid/cmdline")" = "sleep 40 " ] && kill "$pid" 2>/dev/null
done

# ---- -debug: a bare kernel image from TFTP ----
debug_kernel_load

# A direct load that fails runs the fixed reboot command.
rm -f "$srv/program.img"
before=$(flash_sum)
emu-board reset-reboots
run_update out st -tftp 127.0.0.1 program -debug
expect_eq "-debug, image missing: exit status" 255 "$st"
expect_has "-debug, image missing: fetch failed" "load image file failed! please try again!" "$out"
expect_has "-debug, image missing: run failed" "load or update failed!" "$out"
expect_eq "-debug, image missing: nothing written" "$before" "$(flash_sum)"
expect_eq "-debug, image missing: the fixed reboot command" "sigterm 0 rmc 1 command 1" "$(reboots)"

finish
