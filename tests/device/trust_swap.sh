#!/bin/bash
# A recorder that demands signatures installs a package from a directory another user (nobody)
# can write, as from a share or a stick mounted for users. That user swaps a tampered copy in
# under the package's name while root checks it: after the signature check (the tampered copy's
# own update program and its kernel would be root's), and between the head and the signature (a
# head that passes the version rule in front of an older signed package). What was checked is
# what is installed, or the run is refused.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
. "$here/run_common.sh"

export UPDATE_CLOCK_MS_PER_S=100
SWAP_TOOL=${SWAP_TOOL:?SWAP_TOOL names the swap tool}
KEYS=/etc/update/keys
"$FWPKG" keygen --key "$work/a.key" --pubkey "$work/a.pub" >/dev/null || exit 1
rm -rf "$KEYS" && mkdir -p "$KEYS" && cp "$work/a.pub" "$KEYS/a.pem"
sign() { "$FWPKG" sign --key "$work/a.key" "$1" >/dev/null || { echo "fwpkg sign failed"; exit 1; }; }
crc_sum() { "$FWPKG" list "$1" | sed -n 's/^crcSum: //p'; }
set_head() { printf '%s' "$2" | dd of="$1" bs=256 count=1 conv=notrunc,sync status=none; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# The package is large enough that checking its signature takes a while, as a real one does.
SIZE[program]=6000000

share=$(mktemp -d /tmp/share.XXXXXX)
chmod 755 "$share" && chown 65534:65534 "$share"
chmod 755 "$work"
cat > "$work/marker" <<'EOS'
#!/bin/sh
echo "uid $(id -u): $*" > /tmp/swap-ran
EOS
chmod 755 "$work/marker"

# The tampered package takes the genuine one's head and checksum: it passes every check made
# of it by name.
tamper_like() { # EVIL GENUINE
    dd if="$2" of="$1" bs=256 count=1 conv=notrunc status=none
    "$SWAP_TOOL" force-crc "$1" "$(crc_sum "$2")" || exit 1
}

# The attacker's output once it has ended (at most SECONDS), or "still waiting".
attacker_said() { # PID FILE SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill "$1" 2>/dev/null && echo "still waiting" && return
    wait "$1" 2>/dev/null
    tr '\n' ' ' < "$2"
}
wait_for() { # FILE TEXT: the attacker is in place
    local i
    for ((i = 0; i < 300; i++)); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
}

# ---- the swap after the signature check ----
while IFS='|' read -r what own sums; do
    name="swap after the signature check, $what"
    # The tampered copy first: other images, the marker as its program, the genuine checksum.
    make_images
    extra=()
    [ "$own" = with ] && extra=(--updater "$work/marker")
    make_pkg "$work/evil.bin" INNER-evil "${extra[@]}"
    rm -rf "$work/evil-img" && cp -r "$img" "$work/evil-img"
    make_images
    extra=()
    [ "$own" = with ] && extra=(--updater "$UPDATE_BIN")
    make_pkg "$work/genuine.bin" INNER-genuine "${extra[@]}"
    sign "$work/genuine.bin"
    tamper_like "$work/evil.bin" "$work/genuine.bin"
    rm -f "$share"/* "$share"/.evil /tmp/swap-ran /tmp/busybox "$LOG"
    as_nobody cp "$work/genuine.bin" "$share/Program.bin"
    as_nobody cp "$work/evil.bin" "$share/.evil"
    emu-tool clear
    # Old code opens the package by name again after the signature's open; either way the
    # signature line in the log comes after the check. The log is root's alone: the attacker is
    # told its lines as they come (the strongest attacker knows when the check has passed).
    install -m 644 /dev/null "$work/relay.log"
    tail -n +1 -F "$LOG" > "$work/relay.log" 2>/dev/null &
    relay=$!
    as_nobody "$SWAP_TOOL" swap-after "$share/Program.bin" "$share/.evil" 2 "$work/relay.log" \
        "signed by trusted key" 600 > "$work/attacker.out" 2>&1 &
    attacker=$!
    wait_for "$work/attacker.out" watching
    run_update out st -local "$share" all
    said=$(attacker_said "$attacker" "$work/attacker.out" 5)
    kill "$relay" 2>/dev/null
    wait "$relay" 2>/dev/null
    t_note "$name: attacker: $said"
    expect_has "$name: the swap was made" "swapped after" "$said"
    expect_eq "$name: exit status" 0 "$st"
    [ "$st" = 0 ] || printf '  output: %s\n' "$(tail -n 6 <<<"$out")"
    expect_eq "$name: the tampered program never ran" "absent" "$(cat /tmp/swap-ran 2>/dev/null || echo absent)"
    for c in uImage program activex; do
        if flash_holds "$c"; then ok "$name: the signed $c is in flash"; else not_ok "$name: the signed $c is in flash"; fi
        if cmp -s -n "${SIZE[$c]}" "$work/evil-img/$c.bin" "${MTD[$c]}"; then
            not_ok "$name: the tampered $c is not in flash"
        else
            ok "$name: the tampered $c is not in flash"
        fi
    done
    if [ "$own" = with ]; then
        expect_has "$name: handed over" "Launch update cmd" "$(cat "$LOG")"
    fi
    # The bytes cannot change: one checksum per process (two in a hand-over).
    expect_eq "$name: checksum passes" "$sums" "$(grep -c 'count file crc' "$LOG")"
done <<'CASES'
the package's own program installs|with|2
this program installs|without|1
CASES

# ---- the delegation course (a word this version does not know): the package's program runs ----
name="delegation course, swap after the package is opened"
cat > "$work/genuine-marker" <<'EOS'
#!/bin/sh
echo "uid $(id -u): $*" > /tmp/genuine-ran
EOS
chmod 755 "$work/genuine-marker"
make_pkg "$work/evil.bin" INNER-evil --updater "$work/marker"
make_pkg "$work/genuine.bin" INNER-genuine --updater "$work/genuine-marker"
sign "$work/genuine.bin"
tamper_like "$work/evil.bin" "$work/genuine.bin"
rm -f "$share"/* "$share"/.evil /tmp/swap-ran /tmp/genuine-ran /tmp/busybox
as_nobody cp "$work/genuine.bin" "$share/Program.bin"
as_nobody cp "$work/evil.bin" "$share/.evil"
# This course keeps no log: the swap follows the first open, while the signature is checked.
as_nobody "$SWAP_TOOL" swap-after "$share/Program.bin" "$share/.evil" 1 /dev/null never 600 \
    > "$work/attacker.out" 2>&1 &
attacker=$!
wait_for "$work/attacker.out" watching
run_update out st -local "$share" -w newword
said=$(attacker_said "$attacker" "$work/attacker.out" 5)
t_note "$name: attacker: $said"
expect_has "$name: the swap was made" "swapped after" "$said"
expect_eq "$name: exit status" 0 "$st"
expect_eq "$name: the tampered program never ran" "absent" "$(cat /tmp/swap-ran 2>/dev/null || echo absent)"
expect_has "$name: the signed package's program ran" "newword -loop" "$(cat /tmp/genuine-ran 2>/dev/null)"

# ---- a head from one file, the signed bytes of another ----
name="head read before the signature: an older signed package behind a newer head"
make_images
make_pkg "$work/older.bin" INNER-older --pub R6110P00
sign "$work/older.bin"
cp "$work/older.bin" "$work/newer-head.bin"
set_head "$work/newer-head.bin" "INNER-older\$demo\$R6110P99\$$(crc_sum "$work/older.bin")"
make_images # the flash must not get the older package's images
before=$(flash_sum)
rm -f "$share"/* "$share"/.older "$LOG"
as_nobody cp "$work/older.bin" "$share/.older"
as_nobody cp "$work/newer-head.bin" "$share/.head"
as_nobody "$SWAP_TOOL" fifo-head "$share/Program.bin" "$share/.head" "$share/.older" 600 > "$work/attacker.out" 2>&1 &
attacker=$!
wait_for "$work/attacker.out" waiting
run_update out st -local "$share" all
said=$(attacker_said "$attacker" "$work/attacker.out" 2)
t_note "$name: attacker: $said, run: $(grep -o 'Local version[^!]*!\|update all success!\|Get version failed[^)]*)' <<<"$out" | head -n 1)"
t_case "$name: the run is refused"
t_ne 0 "$st"
expect_eq "$name: the flash is untouched" "$before" "$(flash_sum)"
expect_lacks "$name: no success" "update all success!" "$out"
rm -rf "$share"

finish
