#!/bin/bash
# The status file a user interface follows, in the emulated recorder: read every 0.2 s during a
# 40 MiB signed local update (copied, signature, checksum, the kernel and the program erased and
# written) and during the same update handed over to the package's own program. Every read finds
# one valid JSON record; the percentage and the bytes of a phase never go back; every phase the
# program does itself moves at least every two seconds until it ends (the device's nandwrite tells
# nothing on the way: its start and its end); the last record is the end of the run with its exit
# status and closing text. The progress file keeps its own values.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
STATUS=/tmp/update_status.json
RATE=/tmp/update_rate.log
SAMPLER="/usr/bin/python3 $here/status_sampler.py"

# A package of about 40 MiB: the program image fills most of it.
SIZE[uImage]=1048576
SIZE[program]=$((39 * 1048576))

KEYS=/etc/update/keys
"$FWPKG" keygen --key "$work/a.key" --pubkey "$work/a.pub" >/dev/null || exit 1
rm -rf "$KEYS"
mkdir -p "$KEYS"
cp "$work/a.pub" "$KEYS/a.pem"

# A directory others may write: the run reads a private copy of the package.
loc=$work/loc
mkdir -p "$loc"
chmod 0777 "$loc"

# sampled_update NAME UPDATE-ARGS...: one run with the status file read every 0.2 s; sets verdict.
# Phases shorter than a read's interval may pass unseen: only the long program write is expected.
sampled_update() {
    local name=$1
    shift
    t_case "$name"
    rm -f "$STATUS" "$RATE" "$work/stop" /tmp/Program.bin
    : > "$LOG"
    $SAMPLER sample "$STATUS" "$work/samples" "$work/stop" &
    local sampler=$!
    run_update out st "$@"
    sleep 0.5
    touch "$work/stop"
    wait "$sampler"
    t_eq 0 "$st" "exit status"
    t_contains "$out" "update all success!" "output"
    local c
    for c in uImage program; do
        if flash_holds "$c"; then t_true true; else t_fail "$c not in ${MTD[$c]}"; fi
    done
    t_eq 100 "$(cat "$RATE" 2>&1)" "progress file"
    verdict=$($SAMPLER judge "$work/samples" --exempt write hand-over --expect write done --final done)
    t_eq "" "$(grep "^PROBLEM" <<< "$verdict")" "status file judged"
    t_note "$verdict"
    t_note "last record: $(cat "$STATUS")"
    t_contains "$(cat "$STATUS")" '"closing":"Update success."' "closing text"
}
# The process that wrote a phase, as the judgement lists it.
phase_pid() { sed -n "s/^.*phase $1 (pid \([0-9]*\)).*/\1/p" <<< "$verdict" | head -n 1; }

make_images
make_pkg "$loc/Program.bin" INNER-status-direct
"$FWPKG" sign --key "$work/a.key" "$loc/Program.bin" >/dev/null || exit 1
sampled_update "40 MiB local update: the status file moves in every phase and ends done" -local "$loc" all -w
t_eq "$(phase_pid "done -")" "$(phase_pid "write program")" "the program written by the run itself"

make_images
make_pkg "$loc/Program.bin" INNER-status-handover --updater "$UPDATE_BIN"
"$FWPKG" sign --key "$work/a.key" "$loc/Program.bin" >/dev/null || exit 1
sampled_update "the same update handed over to the package's program: its phases in the same file" \
    -local "$loc" all -w
t_contains "$(cat "$LOG")" "Launch update cmd" "handed over"
# The package's program wrote the program's phases into the same file; the run ended it.
t_ne "" "$(phase_pid "write program")" "package's program's write seen"
t_ne "$(phase_pid "done -")" "$(phase_pid "write program")" "the program written by the package's program"

rm -rf "$KEYS"
t_done
