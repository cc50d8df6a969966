#!/bin/bash
# fwpkg check and the recorder's own "update -check" on one table of packages, in one boot: for
# each package both must give the same exit status, the expected message, and every line fwpkg
# shows as the recorder's ("update: ...") must be a line of update's output, in the same order.
# Prints the table with both statuses and times.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
pkgdir=$work/pkg
mkdir -p "$pkgdir"
board=$(cat /proc/board_type)
rows=()

# agree NAME STATUS MESSAGE SELECTION... [-- fwpkg check options]: the package in $pkgdir.
agree() {
    local name=$1 want=$2 msg=$3 sel=() opts=() out_u st_u out_f st_f line at last=0 why="" t0=$SECONDS
    shift 3
    while [ $# -gt 0 ] && [ "$1" != -- ]; do sel+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    opts=("$@")
    out_u=$(cd / && timeout 120 update -local "$pkgdir" "${sel[@]}" -check 2>&1 </dev/null)
    st_u=$?
    out_f=$(cd / && timeout 60 "$FWPKG" check --family 8 --board "$board" --version-file /.version "${opts[@]}" \
        "${sel[@]}" "$pkgdir/Program.bin" 2>&1 </dev/null)
    st_f=$?
    t_case "$name"
    [ "$st_u" = "$want" ] || why+=" update-status"
    [ "$st_f" = "$st_u" ] || why+=" fwpkg-status"
    [[ $out_u == *"$msg"* ]] || why+=" update-message"
    [[ $out_f == *"update: $msg"* ]] || why+=" fwpkg-message"
    # The recorder's lines as fwpkg shows them: each one of update's lines, in order.
    while IFS= read -r line; do
        at=$(grep -nxF -- "$line" <<< "$out_u" | cut -d: -f1 | awk -v after="$last" '$1 > after {print; exit}')
        if [ -z "$at" ]; then
            why+=" line-not-in-update[$line]"
            break
        fi
        last=$at
    done < <(sed -n 's/^update: //p' <<< "$out_f")
    if [ "$want" = 0 ]; then
        [[ $out_f == *"verdict: passed"* ]] || why+=" fwpkg-verdict"
        [[ $out_u == *"check passed: the package can be installed, nothing was written."* ]] || why+=" update-verdict"
    else
        [[ $out_f == *"verdict: refused, exit status $want,"* ]] || why+=" fwpkg-verdict"
    fi
    if [ -z "$why" ]; then
        t_true true
        rows+=("$name"$'\x1f'"$st_u"$'\x1f'"$st_f"$'\x1f'"$((SECONDS - t0))s"$'\x1f'pass)
    else
        t_fail "disagree:$why"
        printf '  update -check (%s):\n%s\n  fwpkg check (%s):\n%s\n' "$st_u" "$(tail -n 20 <<< "$out_u")" \
            "$st_f" "$out_f"
        rows+=("$name"$'\x1f'"$st_u"$'\x1f'"$st_f"$'\x1f'"$((SECONDS - t0))s"$'\x1f'"FAIL:$why")
    fi
}

make_images
P=$pkgdir/Program.bin

make_pkg "$P" INNER-good
agree "good package, all" 0 "sub image count 6" all

head -c $((9 << 20)) /dev/urandom > "$img/uImage.bin"
make_pkg "$P" INNER-big
make_images
agree "kernel of 9 MiB for the 8 MiB partition" 255 \
    "uImage cannot be installed: 9437184 bytes do not fit /dev/mtd4 (8388608 bytes usable)." all

"$FWPKG" create -o "$P" --inner INNER-nokernel --pub R6110P02 --compat "$board" --image 0="$img/uboot.bin" \
    --image 4="$img/program.bin" --image 5="$img/activex.bin" >/dev/null
agree "missing kernel: the rest installable" 0 "uImage is not in the package, /dev/mtd4 left untouched." all
agree "missing component: none of the selection" 255 "none of the selected components is in the package." \
    uImage

make_pkg "$P" INNER-board --compat "HXR510-04M\$OTHER-BOARD"
agree "wrong board" 253 "Board type is not compatible." all

make_pkg "$P" INNER-old --pub R6110P00
agree "older version" 254 "Local version bigger than or equal as update version, not need update!" all

make_pkg "$P" INNER-crc --crc-sum 12345
agree "wrong checksum" 252 "update check crc failed." all

"$FWPKG" create -o "$P" --inner INNER-past --pub R6110P02 --compat "$board" --image 3="$img/uImage.bin" \
    --entry 4=150000,0x7ffff000 --image 5="$img/activex.bin" >/dev/null
agree "entry past the end of the file" 255 "sub image 4 lies beyond the end of the package." all

# A recorder that trusts a key takes only packages signed by it.
keys=/etc/update/keys
mkdir -p "$keys"
"$FWPKG" keygen --key "$work/release.key" --pubkey "$keys/release.pub" >/dev/null
make_pkg "$P" INNER-unsigned
agree "trusted key, unsigned package" 250 "package $P refused: not signed." all -- --key-dir "$keys"
"$FWPKG" sign --key "$work/release.key" "$P" >/dev/null
agree "trusted key, signed package" 0 "sub image count 6" all -- --key-dir "$keys"
rm -rf "$keys"

# ---- the plan fwpkg shows is what the recorder writes ----
# The configuration file system on RAM, so that only the update writes the flash (jffs2 writes
# its own markers for a while after each mount).
umount /var/runtime && mount -t tmpfs -o mode=755 tmpfs /var/runtime && mkdir -p /var/runtime/log
make_images
make_pkg "$P" INNER-install
t_case "good package: written where fwpkg check says, the rest untouched"
plan=$("$FWPKG" check --family 8 --board "$board" --version-file /.version all "$P")
t_eq 0 "$?" "fwpkg check"
untouched=$(sed -n '/^left untouched:/,/^verdict:/p' <<< "$plan" | awk '$2 ~ /^\/dev\// {print $2}')
t_eq "/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd7" "$(echo $untouched)" "devices left untouched"
declare -A before
for d in $untouched; do before[$d]=$(head -c $((2 << 20)) "$d" | md5sum); done
out=$(cd / && timeout 300 update -local "$pkgdir" all -w 2>&1 </dev/null)
t_eq 0 "$?" "update all"
written=0
while read -r comp entry dev bytes _; do
    t_eq "${MTD[$comp]}" "$dev" "device of $comp"
    t_eq "${INDEX[$comp]}" "$entry" "entry of $comp"
    t_eq "${SIZE[$comp]}" "$bytes" "bytes of $comp"
    t_true cmp -s -n "$bytes" "$img/$comp.bin" "$dev"
    written=$((written + 1))
done < <(grep -E '^  (uImage|program|activex|uboot) +[0-9]+ +/dev/' <<< "$plan")
t_eq 3 "$written" "components fwpkg plans to write"
for d in $untouched; do t_eq "${before[$d]}" "$(head -c $((2 << 20)) "$d" | md5sum)" "$d unchanged"; done

printf '\n%-44s %-8s %-8s %-6s %s\n' case update fwpkg time result
for r in "${rows[@]}"; do
    IFS=$'\x1f' read -r c su sf tm res <<< "$r"
    printf '%-44s %-8s %-8s %-6s %s\n' "$c" "$su" "$sf" "$tm" "$res"
done
t_done
