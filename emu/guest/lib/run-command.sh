# Runs "$@" with stdout and stderr on pipes, as a test runner would see
# them, relayed to the ports that carry them to the host ($tty_out and
# $tty_err, set by the runner: serial ports or virtio consoles).
relay=/run/nvr-emu/relay
mkfifo "$relay.out" "$relay.err"
# Raw, set on the relay's own open: a virtio console forgets its settings when
# the last opener closes it.
( exec >"$tty_out"; stty raw -echo <&1 2>/dev/null; exec cat "$relay.out" ) & out_pid=$!
( exec >"$tty_err"; stty raw -echo <&1 2>/dev/null; exec cat "$relay.err" ) & err_pid=$!
snap_pid=""
if [ -n "${snapshot_after:-}" ]; then
    ( sleep "$snapshot_after"
      ps -N --ppid 2 --pid 2 -o pid,ppid,stat,etimes,wchan:20,args > /run/nvr-emu/job/processes.tmp 2>&1
      mv /run/nvr-emu/job/processes.tmp /run/nvr-emu/job/processes ) </dev/null >/dev/null 2>&1 &
    snap_pid=$!
fi
"$@" </dev/null >"$relay.out" 2>"$relay.err"
rc=$?
[ -z "$snap_pid" ] || kill "$snap_pid" 2>/dev/null
# A relay ends when the last writer closes its pipe; a background process
# that keeps the output open gets 3 seconds, then what it writes is lost.
for ((i = 0; i < 60; i++)); do
    kill -0 "$out_pid" 2>/dev/null || kill -0 "$err_pid" 2>/dev/null || break
    sleep 0.05
done
kill "$out_pid" "$err_pid" 2>/dev/null
wait
exit "$rc"
