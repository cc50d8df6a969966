#!/bin/bash
# The package tool's worked example to its end, as the README gives it: from the checkout,
# the package made, checked and signed, then installed on the emulated recorder by the
# README's own nvr-emu command, which must report the signer (the key's file and fingerprint)
# and a successful update. Runs on the host; one boot of the emulated recorder.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
readme=$repo/tools/fwpkg/README.md
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
block() { # KIND N: the N-th fenced block of that kind in the worked example
    awk -v kind="$1" -v n="$2" '
        /^## Worked example/ { on = 1; next }
        on && /^## / { exit }
        on && !inside && $0 == "```" kind { count++; if (count == n) { inside = 1; next } }
        inside && $0 == "```" { exit }
        inside { print }' "$readme"
}
# The README's own directory, build/example, under a name of this run's (it may hold a
# reader's keys, which keygen will not replace).
dir=build/example-test.$$
preamble=$(block sh 1 | sed "s|build/example|$dir|g")
[[ $preamble == *"checkout=\$PWD"* ]] || { echo "FAIL: the preamble names no checkout"; exit 1; }
trap 'rm -rf "$repo/$dir"' EXIT
cd "$repo" || exit 1
t0=$SECONDS
# shellcheck disable=SC2030
out=$(set -e; eval "$preamble"; eval "$(block sh 2)" > /dev/null 2> example.err.$$ || { cat example.err.$$; exit 1; }
      rm -f example.err.$$
      echo "pwd=$PWD"
      echo "fingerprint=$(fwpkg list Program.bin | sed -n 's/^signature: .* fingerprint \([0-9a-f]*\) .*/\1/p')"
      emu=$(block sh 3)
      [[ $emu == *nvr-emu*"-local"* ]] || { echo "no nvr-emu install command in the example"; exit 1; }
      eval "$emu" 2>&1)
st=$?
rm -f "$repo"/example.err.$$
echo "$out"
[ "$st" = 0 ] || fail "the example, to its nvr-emu command, exits $st"
pkgdir=$(sed -n 's/^pwd=//p' <<< "$out")
fp=$(sed -n 's/^fingerprint=//p' <<< "$out")
[ -n "$fp" ] || fail "the example's package is not signed"
[[ $out == *"package $pkgdir/Program.bin signed by trusted key release.pub (fingerprint $fp)."* ]] ||
    fail "the recorder's console names no signer release.pub with fingerprint $fp"
[[ $out == *"update all success!"* ]] || fail "the recorder reports no successful update"
echo "the worked example, to the install on the emulated recorder: $((SECONDS - t0)) s"
[ "$fails" = 0 ] || exit 1
echo PASS
