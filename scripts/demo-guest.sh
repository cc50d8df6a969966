#!/usr/bin/env bash
# Inside the emulated recorder (started by scripts/demo.sh): serve the package, update, verify.
#   demo-guest.sh DEMO_DIR
set -uo pipefail
demo=$1
step() { printf '\n== %s\n' "$*"; }

ln -sf "$NVR_UPDATE_BIN" /usr/local/bin/update
emu-serve tftp "$demo/srv" >/dev/null || { echo "no TFTP server"; exit 1; }
echo "recorder: board $(cat /proc/board_type), firmware $(sed -n 's/^PUB://p' /.version)"

step "recorder# update -tftp 127.0.0.1 all"
# The progress file the update keeps for other processes, shown as it changes.
(
    last=""
    while sleep 0.2; do
        rate=$(cat /tmp/update_rate.log 2>/dev/null) || continue
        [ "$rate" != "$last" ] && printf '  [progress %s%%]\n' "$rate" && last=$rate
    done
) &
watcher=$!
update -tftp 127.0.0.1 all
status=$?
sleep 0.3
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
echo
echo "exit status: $status"

step "what the flash now holds"
bad=0
check() { # IMAGE DEVICE WHAT
    local size
    size=$(stat -c %s "$demo/images/$1")
    if cmp -s -n "$size" "$demo/images/$1" "$2"; then
        printf '  %-10s %-22s holds %s (%s bytes)\n' "$2" "($3)" "$1" "$size"
    else
        printf '  %-10s %-22s does NOT hold %s\n' "$2" "($3)" "$1"
        bad=1
    fi
}
check uImage.img /dev/mtd4 kernel
check program.img /dev/mtd5 application
check activex.img /dev/mtd6 "web plug-in and logo"

step "the update record"
cat /var/runtime/log/update_record.log 2>/dev/null || { echo "  missing"; bad=1; }

step "reboot requests seen by the recorder"
reboots=$(emu-board reboots)
echo "$reboots" | sed 's/^/  /'
grep -qx "rmc 1" <<< "$reboots" && grep -q "^sigterm [1-9]" <<< "$reboots" || bad=1

echo
if [ "$status" -eq 0 ] && [ "$bad" -eq 0 ]; then
    echo "The recorder was updated and asked to reboot."
    exit 0
fi
echo "The update did not complete as expected."
exit 1
