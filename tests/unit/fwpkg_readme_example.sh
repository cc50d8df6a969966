#!/bin/bash
# The worked example of the package tool's README runs as it stands, and prints what the
# README shows: its shell block must succeed command by command, the output of its first
# check must be the first text block, and with a 9 MiB kernel (placed by index: by name the
# create refuses it) that check must end in the lines of the second text block, status 255.
# Usage: fwpkg_readme_example.sh README FWPKG
set -uo pipefail
readme=${1:?README} fwpkg=${2:?FWPKG}
work=$(mktemp -d "${TMPDIR:-/tmp}/readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$fwpkg" "$work/bin/fwpkg"
export PATH="$work/bin:$PATH"

# block KIND N: the N-th fenced block of that kind after the worked example's heading.
block() {
    awk -v kind="$1" -v n="$2" '
        /^## Worked example/ { on = 1; next }
        on && /^## / { exit }
        on && !inside && $0 == "```" kind { count++; if (count == n) { inside = 1; next } }
        inside && $0 == "```" { exit }
        inside { print }' "$readme"
}
# command PREFIX: the first command of the shell block starting with PREFIX, its continuation
# lines joined.
command_of() {
    block sh 1 | awk -v prefix="$1" '
        !found && index($0, prefix) == 1 { found = 1 }
        found { line = line $0; if (sub(/\\$/, "", line)) next; print line; exit }'
}
fail() { echo "FAIL: $*"; exit 1; }

script=$(block sh 1)
[ -n "$script" ] || fail "no shell block after the worked example's heading"
cd "$work" || exit 1
bash -e -c "$script" > "$work/run.out" 2>&1 || { cat "$work/run.out"; fail "the example's commands"; }
echo "the example ran: $(grep -c '^fwpkg ' <<< "$script") fwpkg commands"

check=$(command_of "fwpkg check")
create=$(command_of "fwpkg create")
[ -n "$check" ] && [ -n "$create" ] || fail "no fwpkg create and fwpkg check in the example"
rm -f release.key release.pub
out=$(eval "$check")
st=$?
[ "$st" = 0 ] || fail "the first check exits $st"
diff <(block text 1) <(printf '%s\n' "$out") || fail "the first check prints other lines than the README shows"
echo "the first check prints what the README shows"

head -c $((9 << 20)) /dev/urandom > uImage
[[ $create == *"--component uImage=uImage"* ]] || fail "the example's create has no --component uImage=uImage"
eval "$create" >/dev/null 2>&1 && fail "the example's create takes a 9 MiB kernel by name"
eval "${create/--component uImage=uImage/--image 3=uImage}" >/dev/null || fail "the create with --image 3=uImage"
out=$(eval "$check")
st=$?
[ "$st" = 255 ] || fail "the check of a 9 MiB kernel exits $st"
want=$(block text 2)
diff <(printf '%s\n' "$want") <(tail -n "$(wc -l <<< "$want")" <<< "$out") ||
    fail "the refusal prints other lines than the README shows"
echo "the refusal prints what the README shows"
echo "PASS"
