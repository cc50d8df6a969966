#!/bin/bash
# Runs that cannot finish are refused before anything is written: one table of cases, each
# checking the exit status, the message and the checksum of every partition before and after
# (the NAND board, and the NOR chip of family 3 through the installation driver). Prints the
# table with the partitions each case changed, then the counts.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/flash_lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
BUILD=${NVR_BUILD_DIR:?NVR_BUILD_DIR names the build tree}
# The driver copies itself from its own path, which the device limits to 63 characters.
DRIVER=$BUILD/tests/install_driver
if [ ${#DRIVER} -gt 63 ]; then
    mkdir -p /opt/nvr-test
    cp "$DRIVER" /opt/nvr-test/install_driver
    DRIVER=/opt/nvr-test/install_driver
fi
pkgdir=$work/pkg
mkdir -p "$pkgdir"
rows=()

# ---- the flash, partition by partition ----
NAND_PARTS="mtd0 mtd1 mtd2 mtd3 mtd4 mtd5 mtd6 mtd7 mtd8"
# Family 3's rows on the NOR chip: name offset size (64 KiB multiples).
NOR_ROWS="uboot:0:0x60000 env:0x60000:0x10000 logo:0x70000:0x30000 config:0xa0000:0x1d0000
kernel:0x270000:0x300000 program:0x570000:0xf50000 backenv:0x14c0000:0x10000 custom:0x14d0000:0x10000
activex:0x14e0000:0x200000 slave_uboot:0x16e0000:0x20000 slave_kernel:0x1700000:0x300000
slave_program:0x1a00000:0x600000"
chip=nand
sums_cache=""   # the sums after the last case, while nothing else has written the flash
# NAND: the first 2 MiB of each partition (the whole of the smaller ones). Every erase and write
# of the program starts at a partition's start, and fresh_nand fills each partition's first
# block, so no erase or write goes unseen; reading all 128 MiB would take seconds per look.
sums() { # one "name=md5" word per partition
    local p r name off size
    if [ "$chip" = nand ]; then
        for p in $NAND_PARTS; do printf '%s=%s ' "$p" "$(head -c $((2 << 20)) "/dev/$p" | md5sum | cut -c1-12)"; done
    else
        for r in $NOR_ROWS; do
            IFS=: read -r name off size <<< "$r"
            printf '%s=%s ' "$name" "$(dd if=/dev/mtd0 bs=65536 skip=$((off / 65536)) count=$((size / 65536)) 2>/dev/null |
                md5sum | cut -c1-12)"
        done
    fi
}
changed() { # BEFORE AFTER -> the names of the partitions that differ, or "none"
    local w out=""
    for w in $2; do [[ " $1 " == *" $w "* ]] || out+="${w%%=*} "; done
    out=${out% }
    echo "${out:-none}"
}
# A fresh NAND chip; the configuration file system is replaced by a RAM one, so that only the
# update writes the flash (jffs2 writes its own markers for a while after each mount).
fresh_nand() {
    cd /
    emu-flash reset "$@" >/dev/null || { echo "emu-flash reset failed"; exit 1; }
    umount /var/runtime && mount -t tmpfs -o mode=755 tmpfs /var/runtime && mkdir -p /var/runtime/log
    chip=nand
    sums_cache=""
    # Something in every partition, so that an erase shows.
    local p
    for p in mtd1 mtd2 mtd3 mtd4 mtd5 mtd6 mtd7 mtd8; do
        head -c 65536 /dev/urandom | dd of="/dev/$p" bs=65536 count=1 2>/dev/null
    done
    cd "$work"
}
fresh_nor() {
    cd /
    emu-flash reset --nor >/dev/null || { echo "emu-flash reset --nor failed"; exit 1; }
    chip=nor
    sums_cache=""
    dd if=/dev/urandom of=/dev/mtd0 bs=1M count=32 2>/dev/null
    cd "$work"
}

# A device whose boot environment must be re-sealed for this package's boot loader (the tag
# in its inner version, a package public version below 22.15).
ENV_VERSION=$work/env-version
printf 'PUB:R6110P01\nINN:GHXRV610R205B07\nBUILD:2024-01-15 10:20:30\n' > "$ENV_VERSION"
ENV_PUB=R6121P01

# pkg OUT COMPONENTS... [-- fwpkg options]: a family-8 package of the named images of $img.
pkg() {
    local out=$1 c opts=(--inner INNER-plan --pub R6110P02 --compat "$(cat /proc/board_type)")
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=(--image "${INDEX[$1]}=$img/$1.bin"); shift; done
    [ $# -gt 0 ] && shift
    while [ $# -gt 0 ]; do
        case $1 in
            --pub) opts[3]=$2; shift 2 ;;
            *) opts+=("$1"); shift ;;
        esac
    done
    mkdir -p "$(dirname "$out")"
    "$FWPKG" create -o "$out" "${opts[@]}" >/dev/null || { echo "fwpkg failed for $out"; exit 1; }
}

# plan_case NAME STATUS MESSAGE CHANGED -- COMMAND...
# Runs COMMAND from /, then checks its exit status, that MESSAGE is in its output or the update
# log, and that exactly the partitions CHANGED ("none" or names) differ afterwards. Set for one
# case: CASE_PTY=KEYS (run on a terminal and type KEYS at the u-boot question), CASE_EXTRA (a
# further check, eval'ed with $out and $log at hand) and CASE_EXTRA_NAME.
plan_case() {
    local name=$1 want=$2 msg=$3 want_changed=$4
    shift 5
    local before=$sums_cache after out st log="" seen why="" t0=$SECONDS
    [ -n "$before" ] || before=$(sums)
    rm -f "$LOG"
    if [ -n "${CASE_PTY:-}" ]; then
        out=$(cd / && "$FL_PY" "$here/run_pty.py" --timeout 300 --answer "$CASE_PTY" -- "$@" 2>&1)
        st=none
        [[ $out =~ exit=([0-9]+)\ echo= ]] && st=${BASH_REMATCH[1]}
    else
        out=$(cd / && timeout 300 "$@" 2>&1 </dev/null)
        st=$?
    fi
    [ ! -e "$LOG" ] || log=$(cat "$LOG")
    after=$(sums)
    sums_cache=$after
    seen=$(changed "$before" "$after")
    [ "$st" = "$want" ] || why+=" status"
    [[ $out == *"$msg"* || $log == *"$msg"* ]] || why+=" message"
    [ "$seen" = "$want_changed" ] || why+=" partitions"
    [ -z "${CASE_EXTRA:-}" ] || eval "$CASE_EXTRA" || why+=" ${CASE_EXTRA_NAME:-extra}"
    CASE_PTY="" CASE_EXTRA="" CASE_EXTRA_NAME=""
    t_case "$name"
    if [ -z "$why" ]; then
        t_true true
        rows+=("$name"$'\x1f'"$st"$'\x1f'"$seen"$'\x1f'"$((SECONDS - t0))s"$'\x1f'pass)
    else
        t_fail "failed:$why (status $st, changed: $seen)"
        printf '  output: %s\n' "$(printf '%s' "$out" | tail -n 15 | cut -c1-200)"
        rows+=("$name"$'\x1f'"$st"$'\x1f'"$seen"$'\x1f'"$((SECONDS - t0))s"$'\x1f'"FAIL:$why")
    fi
}

fresh_nand
make_images

# ---- a component the package does not carry ----
pkg "$pkgdir/Program.bin" uboot program activex
plan_case "absent component (no kernel entry): the rest installed" 0 \
    "uImage is not in the package, /dev/mtd4 left untouched." "mtd5 mtd6" -- update -local "$pkgdir" all -w
pkg "$pkgdir/Program.bin" uboot uImage program activex -- --count 4
CASE_EXTRA='flash_holds uImage' CASE_EXTRA_NAME=kernel-differs
plan_case "absent component (index beyond the count)" 0 \
    "program is not in the package, /dev/mtd5 left untouched." "mtd4" -- update -local "$pkgdir" uImage program -w
pkg "$pkgdir/Program.bin" uboot uImage
plan_case "absent component: none of the selection in the package" 255 \
    "none of the selected components is in the package." none -- update -local "$pkgdir" program activex -w

# ---- a component larger than its partition ----
head -c $((9 << 20)) /dev/urandom > "$work/big-kernel"
"$FWPKG" create -o "$pkgdir/Program.bin" --inner INNER-big --pub R6110P02 --compat "$(cat /proc/board_type)" \
    --image 3="$work/big-kernel" --image 4="$img/program.bin" --image 5="$img/activex.bin" >/dev/null
plan_case "kernel of 9 MiB for the 8 MiB partition" 255 \
    "uImage cannot be installed: 9437184 bytes do not fit /dev/mtd4 (8388608 bytes usable)." none \
    -- update -local "$pkgdir" all -w

# ---- a package directory longer than a word of the command runner ----
longdir=$work/$(printf 'd%.0s' {1..60})
make_images   # a kernel the flash cannot hold yet
pkg "$longdir/Program.bin" uImage program activex
CASE_EXTRA='flash_holds uImage && [[ $log == *"-m /tmp/update."*"/Program.bin"* ]]' CASE_EXTRA_NAME=kernel-or-short-name
plan_case "package in a directory of ${#longdir} characters" 0 "update uImage success!" "mtd4" \
    -- update -local "$longdir" uImage -w

# ---- direct image loading of an image larger than its partition ----
cp "$work/big-kernel" "$srv/uImage"
emu-serve tftp "$srv" >/dev/null
# The fetch stops at the partition's size and leaves nothing in /tmp (the recorder's memory).
CASE_EXTRA='[ ! -e /tmp/uImage ]' CASE_EXTRA_NAME=image-left-in-tmp
plan_case "-debug with a 9 MiB kernel image" 255 \
    "image refused: more than 8388608 bytes, the limit set by the size of the image's partition." none \
    -- update -tftp 127.0.0.1 uImage -debug
rm -f /tmp/uImage "$srv/uImage"
emu-serve stop tftp >/dev/null 2>&1

# ---- -check means what the run would do ----
"$FWPKG" create -o "$pkgdir/Program.bin" --inner INNER-past --pub R6110P02 --compat "$(cat /proc/board_type)" \
    --image 3="$img/uImage.bin" --entry 4=150000,0x7ffff000 --image 5="$img/activex.bin" >/dev/null
plan_case "-check: an entry past the end of the file" 255 "sub image 4 lies beyond the end of the package." none \
    -- update -local "$pkgdir" all -check
pkg "$pkgdir/Program.bin" uboot uImage program activex
CASE_EXTRA='[[ $out != *"success"* ]]' CASE_EXTRA_NAME=reported-installed
plan_case "-check -loop uImage: nothing reported installed" 0 \
    "check passed: the package can be installed, nothing was written." none -- update -local "$pkgdir" uImage -check -loop

# ---- the boot environment ----
emu-board version "$ENV_VERSION"
pkg "$pkgdir/Program.bin" uboot uImage program activex -- --pub "$ENV_PUB"
CASE_EXTRA='[[ $log == *"Image need to update env"* ]]' CASE_EXTRA_NAME=no-env-decision
plan_case "u-boot -check: the environment untouched" 0 \
    "check passed: the package can be installed, nothing was written." none -- update -local "$pkgdir" u-boot -check
pkg "$pkgdir/Program.bin" uboot uImage program activex -- --pub "$ENV_PUB" --crc-sum 12345
plan_case "u-boot with a wrong checksum: the environment untouched" 252 "update check crc failed." none \
    -- update -local "$pkgdir" u-boot
for bad in mtd7:1 mtd2:2; do
    fresh_nand --bad-blocks "$bad"
    emu-board version "$ENV_VERSION"
    pkg "$pkgdir/Program.bin" uboot uImage program activex -- --pub "$ENV_PUB"
    dev=/dev/${bad%%:*} at=$(printf '0x%x' $((${bad#*:} * 0x20000)))
    plan_case "bad block in $dev: all and u-boot refused" 255 \
        "the boot environment cannot be re-sealed: bad block in $dev at $at." none -- update -local "$pkgdir" all u-boot
done
fresh_nand
emu-board reset >/dev/null
make_images

# ---- u-boot from a package without its own update program: asked here ----
pkg "$pkgdir/Program.bin" uboot uImage program activex
CASE_PTY='n\r' CASE_EXTRA='[[ $out == *"please confirm (y/n):"* ]]' CASE_EXTRA_NAME=not-asked
plan_case "u-boot, no package program: asked, refused" 255 "user quit updating u-boot.bin!" none \
    -- update -local "$pkgdir" u-boot -w
CASE_PTY='y\r' CASE_EXTRA='flash_holds uboot' CASE_EXTRA_NAME=uboot-differs
plan_case "u-boot, no package program: asked, accepted" 0 "update uboot success!" "mtd1" \
    -- update -local "$pkgdir" u-boot -w

# ---- a second instance while the first downloads slowly ----
make_images
head -c $((768 << 10)) /dev/urandom > "$img/program.bin"   # the package takes about 13 s at 64 KiB/s
SIZE[program]=$((768 << 10))
pkg "$srv/Program.bin" uboot uImage program activex
emu-serve http "$srv" --port 8080 --rate 65536 >/dev/null
# As on a recorder that has not updated since its start: the flash tool is yet to be placed,
# from the running program's own copy.
rm -f /tmp/Program.bin /tmp/busybox /tmp/memupdate "$LOG"
first_before=$(sums)
sums_cache=$first_before
(cd / && exec update -nimbus http://127.0.0.1:8080/Program.bin uImage -w </dev/null >"$work/first.out" 2>&1) &
first=$!
for _ in $(seq 300); do [ -s /tmp/Program.bin ] && break; sleep 0.1; done
CASE_EXTRA='[ -s /tmp/Program.bin ] && kill -0 $first' CASE_EXTRA_NAME=first-not-downloading
plan_case "second instance during a slow HTTP update" 255 "Update is running, please wait." none \
    -- update -local "$pkgdir" all -w
t0=$SECONDS
wait "$first"
first_st=$?
first_out=$(cat "$work/first.out")
sums_cache=$(sums)
first_seen=$(changed "$first_before" "$sums_cache")
t_case "the first instance finishes with its image in flash"
t_eq 0 "$first_st" "exit status of the first"
t_contains "$first_out" "update uImage success!"
t_lacks "$first_out" "failed"
t_true flash_holds uImage
t_eq mtd4 "$first_seen" "partitions the first changed"
rows+=("first instance, downloading meanwhile"$'\x1f'"$first_st"$'\x1f'"$first_seen"$'\x1f'"$((SECONDS - t0))s"$'\x1f'\
"$([ "$t_bad" -eq 0 ] && echo pass || echo FAIL)")
emu-serve stop all >/dev/null 2>&1

# ---- the NOR chip (family 3), through the installation driver ----
fresh_nor
nor_pkg() { # OUT [fwpkg options]: the program at its partition (0x570000), the kernel as given
    local out=$1
    shift
    "$FWPKG" create -o "$out" --inner INNER-nor --pub R6110P02 --compat x "$@" \
        --image 4="$img/program.bin@0x570000" >/dev/null || { echo "fwpkg failed for $out"; exit 1; }
}
nor_pkg "$pkgdir/Program.bin"
plan_case "NOR: absent kernel, the program at its own partition" 0 \
    "uImage is not in the package, /dev/mtd4 left untouched." "program" \
    -- "$DRIVER" --layout 3 install "$pkgdir/Program.bin" 0x03
nor_pkg "$pkgdir/Program.bin" --image 3="$img/uImage.bin@0"
plan_case "NOR: kernel at chip offset 0 (the boot loader's)" 1 \
    "uImage cannot be installed: flash range 0x0-0x11170 lies outside its partition /dev/mtd4 (0x270000-0x570000)." \
    none -- "$DRIVER" --layout 3 install "$pkgdir/Program.bin" 0x03
nor_pkg "$pkgdir/Program.bin" --image 3="$img/uImage.bin@0x560000"
plan_case "NOR: kernel running past its partition" 1 "lies outside its partition /dev/mtd4" none \
    -- "$DRIVER" --layout 3 install "$pkgdir/Program.bin" 0x03
head -c 150000 /dev/urandom > "$img/program.bin"   # other data than the program written before
SIZE[program]=150000
nor_pkg "$pkgdir/Program.bin" --image 3="$img/uImage.bin@0x270000"
CASE_EXTRA='fl_same /dev/mtd0 0x270000 "$img/uImage.bin" 0 ${SIZE[uImage]} &&
    fl_same /dev/mtd0 0x570000 "$img/program.bin" 0 ${SIZE[program]}' CASE_EXTRA_NAME=images-differ
plan_case "NOR: kernel and program at their partitions" 0 "result=0" "kernel program" \
    -- "$DRIVER" --layout 3 install "$pkgdir/Program.bin" 0x03

printf '\n%-58s %-6s %-20s %-6s %s\n' case exit "partitions changed" time result
for r in "${rows[@]}"; do
    IFS=$'\x1f' read -r c s p tm res <<< "$r"
    printf '%-58s %-6s %-20s %-6s %s\n' "$c" "$s" "$p" "$tm" "$res"
done
t_done
