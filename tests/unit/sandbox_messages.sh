#!/bin/bash
# The sandbox names the step that failed, with the failing command's own words: a missing
# mount program, a refused namespace, a refused mount. Run inside the sandbox itself, so that
# nothing here reaches the machine's own mounts.
# Usage: sandbox_messages.sh SANDBOX
set -uo pipefail
sandbox=${1:?SANDBOX}
work=$(mktemp -d "${TMPDIR:-/tmp}/sandbox-msg.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
expect() { # NAME WANT OUTPUT STATUS
    if [ "$4" != 0 ] && [[ $3 == *"$2"* ]]; then
        echo "ok: $1"
    else
        echo "FAIL: $1: status $4, wanted \"$2\" in: $3"
        fails=$((fails + 1))
    fi
}
# bin: the machine's programs but the named ones; fake: programs that fail as a refused kernel call.
mkdir -p "$work/bin" "$work/fake"
for p in bash sh id readlink dirname cat printf sort awk cut uniq mkdir uname true env; do
    ln -s "$(command -v "$p")" "$work/bin/$p"
done
for p in unshare mountpoint; do ln -s "$(command -v "$p")" "$work/bin/$p"; done

out=$(env -u UPDATE_SANDBOX_INNER PATH="$work/bin" bash "$sandbox" -- /bin/true 2>&1)
expect "no mount program" "sandbox.sh: no mount on PATH (Debian packages util-linux and mount" "$out" $?

printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' > "$work/fake/unshare"
chmod +x "$work/fake/unshare"
out=$(env -u UPDATE_SANDBOX_INNER PATH="$work/fake:$PATH" bash "$sandbox" -- /bin/true 2>&1)
expect "a refused namespace" \
    "sandbox.sh: a private PID and mount namespace (unshare --pid --fork --mount --mount-proc --propagation private true) failed (status 1): unshare: unshare failed: Operation not permitted" \
    "$out" $?

# A user namespace refused (as a chroot is refused one) for an emulated test.
real_unshare=$(command -v unshare)
printf '#!/bin/sh\n[ "$1" = --user ] || exec %s "$@"\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' \
    "$real_unshare" > "$work/fake/unshare"
chmod +x "$work/fake/unshare"
out=$(env -u UPDATE_SANDBOX_INNER PATH="$work/fake:$PATH" bash "$sandbox" --emulator true -- /bin/true 2>&1)
expect "a refused user namespace" "sandbox.sh: a user namespace (unshare --user) failed (status 1)" "$out" $?
[[ $out == *uid_map* ]] && { echo "FAIL: the maps written for a namespace that is not there: $out"; fails=$((fails + 1)); }

# In a chroot whose directory is no mount point the root's propagation cannot be changed.
printf '#!/bin/sh\necho "unshare: cannot change root filesystem propagation: Invalid argument" >&2\nexit 1\n' > "$work/fake/unshare"
printf '#!/bin/sh\nexit 32\n' > "$work/fake/mountpoint"
chmod +x "$work/fake/unshare" "$work/fake/mountpoint"
out=$(env -u UPDATE_SANDBOX_INNER PATH="$work/fake:$PATH" bash "$sandbox" -- /bin/true 2>&1)
expect "a root that is no mount point" \
    "(/ is not a mount point: for a chroot, bind its directory onto itself first) (unshare --pid" "$out" $?
rm "$work/fake/unshare" "$work/fake/mountpoint"
printf '#!/bin/sh\necho "mount: /tmp: permission denied." >&2\nexit 32\n' > "$work/fake/mount"
chmod +x "$work/fake/mount"
out=$(env UPDATE_SANDBOX_INNER=1 PATH="$work/fake:$PATH" bash "$sandbox" -- /bin/true 2>&1)
expect "a refused mount" "failed (status 32): mount: /tmp: permission denied." "$out" $?
expect "the refused mount is named" "sandbox.sh: " "$out" 1
[[ $out == *"kernel"* || $out == *"Linux 6.7"* ]] && { echo "FAIL: a refused mount blamed on the kernel: $out"; fails=$((fails + 1)); }

[ "$fails" = 0 ] && echo PASS
exit "$fails"
