#!/bin/bash
# Host-side checks of emu/nvr-emu: what a caller of the runner sees.
# Three boots of the recorder.
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
emu=$repo/emu/nvr-emu

t_case "the runner refuses clearly when the recorder is not set up"
empty=$(t_tmpdir)
start=$SECONDS
t_run env NVR_EMU_CACHE="$empty" "$emu" run -- true
t_eq 125 "$t_rc" "exit status"
t_contains "$t_err" "not set up" "message"
t_contains "$t_err" "emu/setup.sh" "message"
t_eq 1 "$((SECONDS - start < 10))" "refused without booting"

t_case "exit status, stdout and stderr apart, cwd, --env and a writable --share"
share=$(t_tmpdir)
(cd "$repo/tests" && "$emu" run --share "$share" --env "GREETING=a b 'c'" -- \
    sh -c 'echo out; echo err >&2; pwd > "$1/pwd"; printf %s "$GREETING" > "$1/env"; exit 7' sh "$share") \
    > "$share/stdout" 2> "$share/stderr"
t_eq 7 "$?" "exit status"
t_eq "out" "$(cat "$share/stdout")" "stdout"
t_contains "$(cat "$share/stderr")" "err" "stderr"
t_lacks "$(cat "$share/stderr")" "reboot requested" "stderr"
t_eq "$repo/tests" "$(cat "$share/pwd")" "working directory in the recorder"
t_eq "a b 'c'" "$(cat "$share/env")" "environment"

t_case "reboot requests during the run are reported in one line; /bin/busybox is --update-bin"
share=$(t_tmpdir)
printf '#!/bin/sh\necho "fake update: $*"\n' > "$share/fake-update"
chmod 755 "$share/fake-update"
t_run "$emu" run --update-bin "$share/fake-update" -- \
    sh -c '/bin/busybox flashcp -v x; kill -TERM 1; sleep 1; kill -TERM 1; sleep 1; printf r > /proc/rmc/test'
t_eq 0 "$t_rc" "exit status"
t_eq "fake update: flashcp -v x" "$t_out" "stdout"
t_contains "$t_err" "nvr-emu: reboot requested (SIGTERM to process 1 x2, /proc/rmc/test 'r' x1)" "stderr"

t_case "a board family that has no chip, or --family with --nor, is refused without booting"
start=$SECONDS
t_run "$emu" run --family 9 -- true
t_eq 125 "$t_rc" "exit status"
t_contains "$t_err" "--family: no board family '9'" "message"
t_run "$emu" run --family 3 --nor -- true
t_eq 125 "$t_rc" "exit status"
t_contains "$t_err" "--nor and --family exclude each other" "message"
t_run "$emu" run --family 4 --bad-blocks 3 -- true
t_eq 125 "$t_rc" "exit status"
t_contains "$t_err" "--family 4 is a NOR board: no bad blocks" "message"
t_eq 1 "$((SECONDS - start < 10))" "refused without booting"

t_case "a run longer than --timeout is stopped"
start=$SECONDS
t_run "$emu" run --timeout 4 -- sleep 600
t_eq 124 "$t_rc" "exit status"
t_contains "$t_err" "timed out after 4s" "message"
t_eq 1 "$((SECONDS - start < 60))" "stopped promptly (took $((SECONDS - start)) s)"

t_done
