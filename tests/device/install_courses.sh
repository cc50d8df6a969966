#!/bin/bash
# What operators do every day, in one boot of the emulated recorder (family 8):
# - an FTP fetch over a link so slow that it needs more than the watch's ten minutes (program
#   seconds of 10 ms) installs, its progress rising through the download's half;
# - a uImage-only run whose package has a broken activex entry (past the end of the file)
#   installs: entries the run does not read are not judged;
# - the settings reset: "config" erases the configuration partition with an ordinary package
#   (no configuration entry), alone and beside a kernel.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

RATE=/tmp/update_rate.log
CONFIG_DEV=/dev/mtd3
config_size=$(cat /sys/class/mtd/mtd3/size)

# erased DEVICE SIZE: every byte of the device is 0xff.
erased() {
    cmp -s -n "$2" "$1" <(tr '\0' '\377' < /dev/zero | head -c "$2")
}
# Settings on the configuration partition, as the recorder keeps them.
write_settings() {
    mkdir -p /var/runtime/cfg
    head -c 20000 /dev/urandom > /var/runtime/cfg/settings.bin
    sync
}
# The progress file, read every 100 ms while a run goes on, into $work/samples.
sample_start() {
    : > "$work/samples"
    ( while :; do cat "$RATE" 2>/dev/null >> "$work/samples" && echo >> "$work/samples"; sleep 0.1; done ) &
    sampler=$!
}
sample_stop() { kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null; }

# ---- a slow FTP link ----
t_case "FTP at 4 KB/s for longer than the watch's ten minutes: installed"
make_images
make_pkg "$srv/Program.bin" INNER-ftp-slow
size=$(stat -c %s "$srv/Program.bin")
emu-serve ftp "$srv" "$FTP_USER" "$FTP_PASS" --rate 4096 >/dev/null || t_fail "emu-serve ftp failed"
rm -f "$RATE" /tmp/download_stat.log
sample_start
t0=$SECONDS
# Ten program minutes are 30 s here, which the installation's steps stay under on a loaded
# machine (at 6 s one outlasted them: 251); the package needs about $((size / 4096)) s.
# shellcheck disable=SC2046
UPDATE_CLOCK_MS_PER_S=50 run_update out st $(source_args ftp) all -w
took=$((SECONDS - t0))
sample_stop
emu-serve stop ftp >/dev/null
t_note "fetch and install of $size bytes took $took s"
t_eq 1 "$((took > 30))" "the run outlasted ten program minutes ($took s)"
t_eq 0 "$st" "exit status"
t_contains "$out" "update all success!" "output"
t_lacks "$out" "err:-5" "output"
for c in uImage program activex; do
    if flash_holds "$c"; then t_true true; else t_fail "$c not in ${MTD[$c]}"; fi
done
# The download's half: values between 1 and 49 while the fetch ran, never falling.
values=$(grep -E '^[0-9]+$' "$work/samples" | uniq | paste -sd' ')
t_note "progress: $values"
mid=$(grep -cE '^([1-9]|[1-4][0-9])$' "$work/samples")
t_eq 1 "$((mid > 0))" "progress within the download's half seen ($mid samples)"
falls=$(awk 'NR > 1 && $1 < prev { print prev "->" $1 } { prev = $1 }' < <(grep -E '^[0-9]+$' "$work/samples"))
t_eq "" "$falls" "progress falling"
t_eq "Stat:0,DownladRate:100" "$(cat /tmp/download_stat.log 2>&1)" "download status file"

# ---- entries the run does not use ----
t_case "uImage alone from a package whose activex entry lies past its end: installed"
make_images
unset 'INDEX[activex]'
make_pkg "$srv/Program.bin" INNER-badax --entry 5=30000,99999999
INDEX[activex]=5
run_update out st -local "$srv" uImage -w
t_eq 0 "$st" "exit status"
t_contains "$out" "update uImage success!" "output"
t_lacks "$out" "lies beyond the end" "output"
if flash_holds uImage; then t_true true; else t_fail "uImage not in ${MTD[uImage]}"; fi

t_case "all from the same package: refused, the activex entry is read"
before=$(flash_sum)
run_update out st -local "$srv" all -w
t_eq 255 "$st" "exit status"
t_contains "$out" "sub image 5 lies beyond the end of the package." "output"
t_eq "$before" "$(flash_sum)" "flash unchanged"

# ---- the settings reset (last: the configuration file system is gone after it) ----
t_case "config with an ordinary package: the configuration partition erased"
make_images
make_pkg "$srv/Program.bin" INNER-config
write_settings
if erased $CONFIG_DEV "$config_size"; then t_fail "the settings are not on $CONFIG_DEV"; fi
run_update out st -local "$srv" config -w
t_eq 0 "$st" "exit status"
t_contains "$out" "update config success!" "output"
t_contains "$out" "remount config mtd as read-only" "output"
t_lacks "$out" "config is not in the package" "output"
if erased $CONFIG_DEV "$config_size"; then t_true true; else t_fail "$CONFIG_DEV not erased"; fi

t_case "uImage config: the kernel written and the settings reset"
umount /var/runtime 2>/dev/null || umount -l /var/runtime
mount -t jffs2 /dev/mtdblock3 /var/runtime || t_fail "cannot mount the configuration again"
write_settings
if erased $CONFIG_DEV "$config_size"; then t_fail "the settings are not on $CONFIG_DEV"; fi
make_images
make_pkg "$srv/Program.bin" INNER-kernel-config
run_update out st -local "$srv" uImage config -w
t_eq 0 "$st" "exit status"
t_contains "$out" "update uImage success!" "output"
t_contains "$out" "update config success!" "output"
if flash_holds uImage; then t_true true; else t_fail "uImage not in ${MTD[uImage]}"; fi
if erased $CONFIG_DEV "$config_size"; then t_true true; else t_fail "$CONFIG_DEV not erased"; fi

t_done
