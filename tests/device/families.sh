#!/bin/bash
# One board family's own build on its own emulated recorder (nvr-emu --family N):
# - the chip is the one the build's layout describes (devices and partition sizes);
# - a full "all" update from a package that fwpkg made by component names for the family:
#   each component read back byte for byte where the layout puts it, every other byte of the
#   chip unchanged, the chip unlocked at the end on NOR boards;
# - a selection the family's mask refuses writes nothing;
# - a component past its partition is refused with the chip untouched;
# - a package carrying activex where the family has no partition for it installs the rest.
# Environment: FAMILY, UPDATE_BIN (that family's build), FWPKG, CHIP_TOOL.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

family=${FAMILY:?FAMILY names the board family}
FWPKG=${FWPKG:?FWPKG names the package tool}
CHIP_TOOL=${CHIP_TOOL:?CHIP_TOOL names the chip checker}
update_bin=${UPDATE_BIN:-${NVR_UPDATE_BIN:-}}
[ -x "$update_bin" ] || { echo "UPDATE_BIN names no program"; exit 1; }
# The program copies itself from its own path, which the device limits to 63 characters.
if [ ${#update_bin} -gt 63 ]; then
    mkdir -p /opt/nvr-test
    cp "$update_bin" /opt/nvr-test/update
    update_bin=/opt/nvr-test/update
fi
mkdir -p /usr/local/bin
ln -sf "$update_bin" /usr/local/bin/update
# The real clock: the watch gives a run its full ten minutes without progress. A shortened
# clock shortened the watch as well, and a write of a large partition on an emulated chip of
# a loaded machine outlasted it.
unset UPDATE_CLOCK_MS_PER_S
LOG=/var/log/update.log
work=$(mktemp -d /tmp/families.XXXXXX)
srv=$work/srv img=$work/img
mkdir -p "$srv" "$img"
started=$SECONDS

# ---- the family as the build's layout tables give it ----
layout=$("$FWPKG" list --family "$family") || { echo "fwpkg list --family $family failed"; exit 1; }
read -r _ _ flash _ mask <<< "$(head -n 1 <<< "$layout")"
declare -A ENTRY DEV POFF PSIZE
names=()
while read -r _ name _ entry _ dev _ _ _ off _ size _; do
    name=${name%:}
    ENTRY[$name]=$entry
    names+=("$name")
    if [ "$dev" != "${dev#/dev/}" ]; then DEV[$name]=$dev POFF[$name]=$off PSIZE[$name]=$size; fi
done < <(grep '^component [^ ]*: entry ' <<< "$layout")
has() { [ -n "${ENTRY[$1]:-}" ]; }
# The board's own line in the recorder's table: family N TYPE BOARD-TYPE ERASE CHIP.
read -r _ _ _ board_type _ chip_size < <(grep "^family $family " "$NVR_EMU_DIR/guest/families")
erase=$(cat /sys/class/mtd/mtd0/erasesize)
t_note "family $family: $flash, mask $mask, components: ${names[*]}"

# MTD index of a device node, and its size as the kernel has it.
mtd_index() { local mm; mm=$(stat -L -c %T "$1") && echo $((0x$mm / 2)); }
mtd_size() { cat "/sys/class/mtd/mtd$(mtd_index "$1")/size"; }

t_case "family $family: the recorder's devices are the layout's partitions"
t_eq "$board_type" "$(cat /proc/board_type)" "board type"
for name in "${!DEV[@]}"; do
    if [ -c "${DEV[$name]}" ]; then
        t_eq "$((PSIZE[$name]))" "$(mtd_size "${DEV[$name]}")" "size of ${DEV[$name]} ($name)"
    else
        t_fail "no device ${DEV[$name]} for $name"
    fi
done
if [ "$flash" = NOR ]; then
    t_eq "$((chip_size))" "$(mtd_size /dev/mtd0)" "the whole chip"
fi

# ---- what a full update writes on this family ----
# "all" selects uImage, program and activex as far as the mask has them; the slave kernel and
# program go with the kernel and program wherever the family has their partitions (fwpkg lists
# a component only where the family writes it).
full=()
for name in uImage program activex slavekernel slaveprogram; do
    [ -n "${DEV[$name]:-}" ] && full+=("$name")
done
declare -A SIZE=([uImage]=70001 [program]=150003 [activex]=30005 [slavekernel]=50007 [slaveprogram]=60009)

make_images() {
    local name
    for name in "${full[@]}"; do head -c "${SIZE[$name]}" /dev/urandom > "$img/$name"; done
    mkdir -p "$work/oemsrc/oem"
    printf 'CFG of family %s\n' "$family" > "$work/oemsrc/oem/cfginfo.txt"
    rm -f "$img/oem.zip"
    (cd "$work/oemsrc" && zip -qr "$img/oem.zip" oem)
    head -c 3001 /dev/urandom > "$img/bootlogo"
}

# make_pkg OUT [fwpkg create options...]: version, board and the given parts.
make_pkg() {
    local out=$1
    shift
    "$FWPKG" create -o "$out" --family "$family" --inner "FAMILY-$family" --pub R6110P02 \
        --compat "HXR510-04M\$$(cat /proc/board_type)" "$@"
}

# Parts by component name, and the same by index (the entry and the FlashOffset the layout gives).
by_name=() by_index=()
add_part() { # NAME FILE
    by_name+=(--component "$1=$2")
    local at=0
    [ "$flash" = NOR ] && [ -n "${POFF[$1]:-}" ] && at=${POFF[$1]}
    by_index+=(--image "${ENTRY[$1]}=$2@$at")
}

# The chip before the first case: every byte a pattern of its own (the NAND configuration
# partition carries the mounted config file system and the update record instead). Each case
# after that finds what the one before left (the components in $expect) and must leave it as
# it is; after a case that left something else, the chip is filled afresh.
seed=$((family * 1000 + 1))
nand_devices() { local d; for d in /sys/class/mtd/mtd*; do [[ $d =~ /mtd[0-9]+$ ]] && echo "${d##*/}"; done; }
fill_chip() {
    if [ "$flash" = NOR ]; then
        "$CHIP_TOOL" fill /dev/mtd0 "$seed" || t_fail "cannot fill the chip"
    else
        local m
        for m in $(nand_devices); do
            [ "$m" = mtd3 ] || "$CHIP_TOOL" fill "/dev/$m" $((seed + ${m#mtd})) || t_fail "cannot fill $m"
        done
    fi
}
# check_chip NAME... : the named components written (with erased bytes after them to the end
# of their erase block on NOR, of their partition on NAND), the pattern everywhere else.
check_chip() {
    local name out rc=0 args=() m
    if [ "$flash" = NOR ]; then
        for name in "$@"; do
            local off=$((POFF[$name])) len=${SIZE[$name]}
            local end=$(( (off + len + erase - 1) / erase * erase ))
            args+=(--image "$off:$img/$name" --erased "$((off + len)):$((end - off - len))")
        done
        out=$("$CHIP_TOOL" check /dev/mtd0 "$seed" "${args[@]}") || rc=$?
    else
        for m in $(nand_devices); do
            [ "$m" = mtd3 ] && continue
            args=()
            for name in "$@"; do
                if [ "${DEV[$name]}" = "/dev/$m" ]; then
                    args=(--image "0:$img/$name" --erased "${SIZE[$name]}:$(( $(mtd_size "/dev/$m") - SIZE[$name] ))")
                fi
            done
            out+=$("$CHIP_TOOL" check "/dev/$m" $((seed + ${m#mtd})) "${args[@]}") || rc=$?
        done
    fi
    [ "$rc" -eq 0 ] || t_fail "chip: $out"
    [ "$rc" -eq 0 ] || chip_known=""
    [ "$rc" -eq 0 ]
}
expect=() chip_known=""
known_chip() { [ -n "$chip_known" ] || { fill_chip; expect=(); chip_known=1; }; }

# The OEM archive's configuration reached loadtools (from wherever the run unpacked it).
oem_loaded() {
    local n count
    count=$(emu-tool count loadtools)
    for ((n = 1; n <= count; n++)); do
        cmp -s "$(emu-tool file loadtools "$n" 2>/dev/null)" "$work/oemsrc/oem/cfginfo.txt" && return 0
    done
    return 1
}

# run_update OUTVAR STATUSVAR ARGS...: "update ARGS" as an operator types it, from /.
run_update() {
    local -n out_ref=$1 st_ref=$2
    shift 2
    rm -f "$LOG"
    out_ref=$(cd / && timeout 900 update "$@" 2>&1 </dev/null)
    st_ref=$?
}

# The kernel's own record of every unlock request: a probe on mtd_unlock with its range (the
# argument registers of x86-64; elsewhere the update log alone tells).
trace=/sys/kernel/tracing
probe=""
if [ "$(uname -m)" = x86_64 ] && { mountpoint -q $trace || mount -t tracefs nodev $trace; } 2>/dev/null &&
   echo "p:nvr/unlock mtd:mtd_unlock ofs=%si:u64 len=%dx:u64" > $trace/kprobe_events 2>/dev/null &&
   echo 1 > $trace/events/nvr/unlock/enable; then
    probe=1
fi
unlocks() { [ -n "$probe" ] && grep -o 'unlock: .*' $trace/trace | sed 's/^unlock: ([^)]*) //'; }

make_images
for name in "${full[@]}"; do add_part "$name" "$img/$name"; done
has oem && add_part oem "$img/oem.zip"
has bootlogo && add_part bootlogo "$img/bootlogo"
has updater && add_part updater "$update_bin"

t_case "family $family: a package by component names is the package by index"
t_true make_pkg "$srv/Program.bin" "${by_name[@]}"
t_true make_pkg "$work/by-index.bin" "${by_index[@]}"
t_cmp "$srv/Program.bin" "$work/by-index.bin"
t_lacks "$("$FWPKG" list --family "$family" "$srv/Program.bin")" "does not fit"

# ---- the full update ----
t_case "family $family: full update writes ${full[*]} where the layout puts them and nothing else"
fill_chip
expect=("${full[@]}") chip_known=1
emu-tool clear
[ -z "$probe" ] || echo > $trace/trace
t0=$SECONDS
run_update out st -local "$srv" all -w
full_time=$((SECONDS - t0))
t_eq 0 "$st" "exit status of update -local DIR all -w (output: $out)"
t_contains "$out" "update all success!"
check_chip "${full[@]}"
for name in "${full[@]}"; do
    # Through the component's own partition device too: the layout's offsets are the board's.
    t_true cmp -n "${SIZE[$name]}" "$img/$name" "${DEV[$name]}"
done
log=$(cat "$LOG" 2>/dev/null)
if has updater; then t_contains "$log" "Launch update cmd"; fi
if has oem; then t_true oem_loaded; fi
if has bootlogo; then t_cmp "$(emu-tool file flash_tool 1)" "$img/bootlogo"; fi

t_case "family $family: the end of the run unlocks the whole chip on NOR boards only"
if [ "$flash" = NOR ]; then
    # The emulated NOR chip has no lock: its answer to the unlock shows it was asked.
    t_contains "$log" "failed to unlock flash, error Operation not supported"
    # Each run ends so: the package's own program after its installation, then this one.
    [ -z "$probe" ] || t_eq "ofs=0 len=$((chip_size))" "$(unlocks | sort -u)" "unlock requests the kernel saw"
else
    t_lacks "$log" "unlock flash"
    [ -z "$probe" ] || t_eq "" "$(unlocks)" "unlock requests the kernel saw"
fi

# ---- a selection the family's mask refuses ----
refused=""
for word in uImage program u-boot config activex slvaeuboot slavekernel slaveprogram; do
    case $word in
        uImage) bit=0x1 ;; program) bit=0x2 ;; u-boot) bit=0x4 ;; config) bit=0x8 ;; activex) bit=0x20 ;;
        slvaeuboot) bit=0x100 ;; slavekernel) bit=0x200 ;; slaveprogram) bit=0x400 ;;
    esac
    if [ $((mask & bit)) -eq 0 ]; then refused=$word; break; fi
done
t_case "family $family: a selection the mask refuses writes nothing"
if [ -z "$refused" ]; then
    t_note "mask $mask takes every component word"
    t_eq "0x7ff" "$mask" "a mask without a refused word"
else
    known_chip
    run_update out st -local "$srv" "$refused" -w
    # The run has nothing to install: it ends as a success with no pass, or is refused as a
    # run that selects nothing the package carries; either way before any write.
    if [ "$st" -ne 0 ]; then
        t_contains "$out" "none of the selected components is in the package." \
            "output of update -local DIR $refused -w (exit status $st)"
    fi
    t_lacks "$(cat "$LOG" 2>/dev/null)" "Begin write flash"
    t_lacks "$out" "Erasing"
    check_chip "${expect[@]}"
fi

# ---- a component past its partition ----
# NOR: a kernel of one erase block and a page, placed at its partition's last erase block;
# NAND: a kernel one byte larger than its partition.
t_case "family $family: a kernel past its partition is refused with the chip untouched"
if [ "$flash" = NOR ]; then
    head -c $((erase + 4097)) /dev/urandom > "$work/uImage.big"
    past=(--image "${ENTRY[uImage]}=$work/uImage.big@$((POFF[uImage] + PSIZE[uImage] - erase))")
else
    head -c $((PSIZE[uImage] + 1)) /dev/urandom > "$work/uImage.big"
    past=(--image "${ENTRY[uImage]}=$work/uImage.big")
fi
# The other parts new, so that any write of theirs would show.
parts=()
mkdir -p "$work/past" "$work/img2"
for name in "${full[@]}"; do
    [ "$name" = uImage ] && continue
    head -c "${SIZE[$name]}" /dev/urandom > "$work/img2/$name"
    parts+=(--component "$name=$work/img2/$name")
done
t_true make_pkg "$work/past/Program.bin" "${parts[@]}" "${past[@]}"
t_contains "$("$FWPKG" list --family "$family" "$work/past/Program.bin" | grep "^component uImage:")" "does not fit"
known_chip
run_update out st -local "$work/past" all -w
t_ne 0 "$st" "exit status of an update with a kernel past its partition (output: $out)"
t_lacks "$out" "update all success!"
check_chip "${expect[@]}"

# ---- a component the family has no partition for ----
t_case "family $family: a package that carries activex without a partition for it installs the rest"
if ! grep -q '^component activex: none (family [0-9]* has no partition' <<< "$layout"; then
    t_note "family $family: no slot without a partition"
    t_true true
else
    # The entry the activex slot names: the OEM archive's lies five after it.
    head -c 30005 /dev/urandom > "$work/activex"
    mkdir -p "$work/ax"
    t_true make_pkg "$work/ax/Program.bin" "${by_name[@]}" --image "$((ENTRY[oem] - 5))=$work/activex"
    known_chip
    run_update out st -local "$work/ax" all -w
    t_eq 0 "$st" "exit status of update -local DIR all -w (output: $out)"
    t_contains "$out" "update all success!"
    t_contains "$out" "activex has no partition on this board, skipped."
    check_chip "${full[@]}" && expect=("${full[@]}")
fi

t_note "family $family | $flash | chip $(printf '0x%x' "$((chip_size))") | written: ${full[*]}$(has oem && echo ' +oem')$(has bootlogo && echo ' +bootlogo') | full update ${full_time} s | all cases $((SECONDS - started)) s"
t_done
