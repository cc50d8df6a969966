#!/bin/bash
# Signed packages in the emulated recorder: with a trusted key a signed package installs, and
# every package without a valid signature by that key (unsigned, its head, compatibility list,
# directory or payload changed with the checksum made to fit, another key) is refused before
# anything is written or run, also forced, in check mode and in the delegation course. Without
# keys the recorder installs signed and unsigned packages alike.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
KEYS=/etc/update/keys
keys=$work/keys
mkdir -p "$keys"
for k in a b; do "$FWPKG" keygen --key "$keys/$k.key" --pubkey "$keys/$k.pub" || exit 1; done
trust() { # KEY... : the recorder's trusted keys (none: the directory is gone)
    rm -rf "$KEYS"
    [ $# -eq 0 ] && return
    mkdir -p "$KEYS"
    for k in "$@"; do cp "$keys/$k.pub" "$KEYS/$k.pem"; done
}
sign() { "$FWPKG" sign --key "$keys/$1.key" "$2" >/dev/null || { echo "fwpkg sign failed"; exit 1; }; }

# The package's own program of the refused packages only leaves a mark.
cat > "$work/marker" <<'EOF'
#!/bin/sh
echo "$@" > /tmp/updater-ran
EOF
chmod +x "$work/marker"

# Every partition an update writes (the program partition's first 2 MiB hold its image).
all_sums() {
    local d
    for d in 1 2 4 6 7; do md5sum < /dev/mtd$d; done
    head -c 2097152 /dev/mtd5 | md5sum
}

# Rewrites the head text's fields, keeping the rest of the 256 bytes zero.
set_head() { # PKG TEXT
    printf '%s' "$2" | dd of="$1" bs=256 count=1 conv=notrunc,sync status=none
}
crc_sum() { "$FWPKG" list "$1" | sed -n 's/^crcSum: .* (head text "\(.*\)")$/\1/p'; }
entry_offset() { "$FWPKG" list "$1" | sed -n "s/^entry $2: length .* offset \(0x[0-9a-f]*\) .*/\1/p"; }
fingerprint() { "$FWPKG" list "$1" | sed -n 's/^signature: .* fingerprint \([0-9a-f]*\) .*/\1/p'; }

# The changes an attacker can make to a signed package while keeping its checksum right.
tamper() { # KIND PKG
    local pkg=$2 off crc
    case $1 in
        head) set_head "$pkg" "INNER-evil\$demo\$R6110P02\$$(crc_sum "$pkg")" ;;
        compat) printf '%s' "HXR510-04M\$$(cat /proc/board_type)\$HXR-EVIL" |
            dd of="$pkg" bs=1 seek=256 conv=notrunc status=none ;;
        directory) printf '\000\020\000\000' | dd of="$pkg" bs=1 seek=$((0x804 + 4 * 144 + 136)) conv=notrunc status=none ;;
        payload)
            off=$(entry_offset "$pkg" 4)
            printf 'EVIL' | dd of="$pkg" bs=1 seek=$((off + 100)) conv=notrunc status=none
            crc=$("$FWPKG" verify "$pkg" | sed -n 's/.*payload 0x[0-9A-F]* (\([0-9]*\)).*/\1/p')
            set_head "$pkg" "INNER-refused\$demo\$R6110P02\$$crc" ;;
    esac
}

serve_tftp() { emu-serve tftp "$srv" >/dev/null; }
serve_tftp

# ---- a recorder with one trusted key ----
trust a
for own in with without; do
    name="signed package, $own its own update program"
    make_images
    extra=()
    [ $own = with ] && extra=(--updater "$UPDATE_BIN")
    make_pkg "$srv/Program.bin" "INNER-signed-$own" "${extra[@]}"
    sign a "$srv/Program.bin"
    rm -f "$LOG"
    run_update out st -tftp 127.0.0.1 all
    expect_eq "$name: exit status" 0 "$st"
    expect_has "$name: report" "update all success!" "$out"
    for c in uImage program activex; do
        if flash_holds "$c"; then ok "$name: $c written"; else not_ok "$name: $c written"; fi
    done
    expect_has "$name: signer logged" "signed by trusted key a.pem" "$(cat "$LOG")"
    # The operator sees it too: the key's file and fingerprint on the console.
    expect_has "$name: signer on the console" \
        "signed by trusted key a.pem (fingerprint $(fingerprint "$srv/Program.bin"))." "$out"
    if [ $own = with ]; then expect_has "$name: handed over" "Launch update cmd" "$(cat "$LOG")"; fi
done

# Each refused package carries the marker program; the options of the run vary.
while IFS='|' read -r what signer change opts reason; do
    name="$what"
    make_images
    make_pkg "$srv/Program.bin" INNER-refused --updater "$work/marker"
    [ -n "$signer" ] && sign "$signer" "$srv/Program.bin"
    [ -n "$change" ] && tamper "$change" "$srv/Program.bin"
    t_case "$name: the checksum still matches its head"
    t_true "$FWPKG" verify "$srv/Program.bin"
    before=$(all_sums)
    record_before=$(cat "$RECORD" 2>/dev/null)
    rm -f /tmp/updater-ran /tmp/busybox /tmp/Program.bin
    emu-tool clear
    emu-board reset-reboots
    # shellcheck disable=SC2086
    run_update out st -tftp 127.0.0.1 all $opts
    expect_eq "$name: exit status" 250 "$st"
    expect_has "$name: message" "package /tmp/Program.bin refused: $reason." "$out"
    expect_eq "$name: every partition untouched" "$before" "$(all_sums)"
    expect_eq "$name: no flash write" 0 "$(emu-tool count nandwrite)"
    expect_eq "$name: package program not run" "absent" "$(cat /tmp/updater-ran 2>/dev/null || echo absent)"
    expect_eq "$name: package program not extracted" "absent" "$( [ -e /tmp/busybox ] && echo present || echo absent)"
    expect_eq "$name: record untouched" "$record_before" "$(cat "$RECORD" 2>/dev/null)"
    expect_eq "$name: package not left for the next run" "absent" \
        "$( [ -e /tmp/Program.bin ] && echo present || echo absent)"
    if [[ $opts == *-check* ]]; then
        expect_eq "$name: no reboot" "$NOT_REBOOTED" "$(reboots)"
    else
        expect_has "$name: the failure reboots" "Update failed. System reboot soon..." "$out"
    fi
done <<'CASES'
unsigned package||||not signed
unsigned package, forced|||-f|not signed
unsigned package, check mode|||-check|not signed
signed by a key not trusted here|b|||signed by a key that is not trusted
head changed after signing|a|head||signature does not match the contents
compatibility list changed after signing|a|compat||signature does not match the contents
directory changed after signing|a|directory||signature does not match the contents
payload changed after signing, forced|a|payload|-f|signature does not match the contents
CASES

t_case "delegation course: an unsigned package's program is not run"
make_images
mkdir -p "$work/dlg"
make_pkg "$work/dlg/Program.bin" INNER-delegate --updater "$work/marker"
rm -f /tmp/updater-ran /tmp/busybox
t_status 250 update -local "$work/dlg" -w newword
t_contains "$t_out" "package $work/dlg/Program.bin refused: not signed."
t_false test -e /tmp/updater-ran
t_false test -e /tmp/busybox
t_eq 101 "$(cat /tmp/update_rate.log)" "progress"

t_case "delegation course: a signed package's program runs"
sign a "$work/dlg/Program.bin"
t_status 0 update -local "$work/dlg" -w newword
t_eq "update -local $work/dlg/ -w newword -loop" "$(cat /tmp/updater-ran 2>/dev/null)" "the program's arguments"

# ---- a recorder without keys takes signed packages as any other ----
trust
for signed in yes no; do
    name="no trusted key, signed: $signed"
    make_images
    make_pkg "$srv/Program.bin" "INNER-nokeys-$signed"
    [ $signed = yes ] && sign a "$srv/Program.bin"
    # The delegation above left its program at /tmp/busybox, which would act as the flash tool.
    rm -f /tmp/Program.bin /tmp/busybox
    run_update out st -tftp 127.0.0.1 all
    expect_eq "$name: exit status" 0 "$st"
    for c in uImage program activex; do
        if flash_holds "$c"; then ok "$name: $c written"; else not_ok "$name: $c written"; fi
    done
    expect_lacks "$name: no refusal" "refused" "$out"
done

finish
