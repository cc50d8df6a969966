#!/usr/bin/env bash
# Runs a host test inside a private PID and mount namespace: its own process 1, a private
# /tmp and /var, and the stand-in device tools first on PATH. Nothing the test reaches can
# signal, stop or reboot anything outside.
#   sandbox.sh [--keep DIR]... [--emulator QEMU] -- PROGRAM ARGS...
# --emulator runs a test built for the recorder's 32-bit ARM processor: the sandbox is also a
# user namespace with a binfmt_misc of its own, in which QEMU (user emulation) runs every ARM
# executable started there, the test itself and the programs it starts. The machine's own
# binfmt_misc is not touched.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

keep=()
emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep+=("$(cd "$2" && pwd)"); shift 2 ;;
    --emulator) emulator=$(command -v "$2" || true); [ -n "$emulator" ] || { echo "sandbox.sh: no emulator $2" >&2; exit 1; }
                shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

# Says which step failed, with the command's own words, and ends the sandbox.
fail_step() { # WHAT STATUS OUTPUT
  echo "sandbox.sh: $1 failed (status $2)${3:+: $3}" >&2
  exit 1
}
# Runs a mount (or another set-up command) and says what failed when it does.
step() { # WHAT COMMAND...
  local what=$1 out st=0
  shift
  out=$("$@" 2>&1) || st=$?
  [ "$st" = 0 ] || fail_step "$what ($*)" "$st" "$out"
}

if [ "${UPDATE_SANDBOX_INNER:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "sandbox.sh: host tests need root for their private namespaces" >&2
    exit 1
  fi
  for tool in unshare mount mountpoint; do
    command -v "$tool" >/dev/null ||
      { echo "sandbox.sh: no $tool on PATH (Debian packages util-linux and mount; scripts/setup-host.sh installs them)" >&2; exit 1; }
  done
  # The namespaces themselves, tried once so that a refusal is reported as such. Mounts made
  # inside must not reach the machine, so the root's propagation is made private, which
  # needs the root to be a mount point (a chroot's directory is not, unless bound onto itself).
  root_note=""
  mountpoint -q / || root_note=" (/ is not a mount point: for a chroot, bind its directory onto itself first)"
  step "a private PID and mount namespace$root_note" unshare --pid --fork --mount --mount-proc --propagation private true
  export UPDATE_SANDBOX_INNER=1
  args=()
  for d in "${keep[@]}"; do args+=(--keep "$d"); done
  [ -z "$emulator" ] || args+=(--emulator "$emulator")
  inner=(unshare --pid --fork --mount --mount-proc --propagation private --kill-child "$0" "${args[@]}" -- "$@")
  [ -n "$emulator" ] || exec "${inner[@]}"
  # A private binfmt_misc needs a user namespace of its own. Every user and group is mapped to
  # itself (a test may act as another user), which only a process outside may write: the new
  # namespace waits on a pipe until this one has written its maps.
  exec {go}<> <(:)
  unshare --user sh -c 'read -r _ <&3; exec 3<&-; exec "$@"' sh "${inner[@]}" 3<&"$go" &
  ns=$!
  while :; do
    user_ns=$(readlink "/proc/$ns/ns/user" 2>/dev/null || true)
    if [ -z "$user_ns" ]; then
      # Gone before it made its namespace. A chroot may not make one at all.
      st=0
      wait "$ns" || st=$?
      note=""
      [ "$(stat -c %d:%i /)" = "$(stat -L -c %d:%i /proc/1/root 2>/dev/null)" ] ||
        note=" (this is a chroot, which may not make user namespaces: enter the root with pivot_root in a mount namespace of its own instead)"
      fail_step "a user namespace (unshare --user)$note" "$st" ""
    fi
    [ "$user_ns" = "$(readlink /proc/self/ns/user)" ] || break
    sleep 0.01
  done
  printf '0 0 4294967295\n' > "/proc/$ns/uid_map"
  printf '0 0 4294967295\n' > "/proc/$ns/gid_map"
  echo go >&"$go"
  trap 'kill "$ns" 2>/dev/null' TERM INT HUP
  status=0
  wait "$ns" || status=$?
  exit "$status"
fi

if [ -n "$emulator" ]; then
  # A binfmt_misc of a user namespace's own needs Linux 6.7 or later.
  step "a private binfmt_misc on Linux $(uname -r)" mount -t binfmt_misc sandbox-binfmt /proc/sys/fs/binfmt_misc
  # 32-bit little-endian ARM executables and shared objects (e_machine 40); F: QEMU is opened now.
  printf '%s' ":sandbox-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$emulator:F" \
    > /proc/sys/fs/binfmt_misc/register
fi
keep+=("$here" "$(pwd)")
prog=$(readlink -f "$1"); shift
keep+=("$(dirname "$prog")")

# Directories under /tmp or /var that must stay visible are held open across the new mounts.
fds=()
paths=()
# Parents before their children, so a kept child is bound inside its kept parent.
mapfile -t keep < <(printf '%s\n' "${keep[@]}" | awk '{ print length($0) "\t" $0 }' | sort -n | cut -f2- | uniq)
for d in "${keep[@]}"; do
  case "$d" in
    /tmp|/tmp/*|/var|/var/*)
      exec {fd}<"$d"
      fds+=("$fd"); paths+=("$d") ;;
  esac
done
# The machine's programs, libraries and settings are read-only in here: a test that writes
# through a link or a wrong path fails instead of changing the machine.
for d in /usr /etc /boot /opt; do
  if [ -d "$d" ] && ! mountpoint -q "$d"; then
    step "binding $d" mount --bind "$d" "$d"
    step "making $d read-only" mount -o remount,bind,ro "$d"
  elif [ -d "$d" ]; then
    step "making $d read-only" mount -o remount,bind,ro "$d"
  fi
done
step "a private /tmp" mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
step "a private /var" mount -t tmpfs -o mode=0755 sandbox-var /var
for i in "${!fds[@]}"; do
  mkdir -p "${paths[$i]}"
  step "keeping ${paths[$i]}" mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${paths[$i]}"
done
mkdir -p /var/log /var/runtime/log /tmp/standin-calls
export PATH="$here/standin:$PATH"
export STANDIN_LIB="$here/standin/standin.sh" STANDIN_CALLS=/tmp/standin-calls STANDIN_CONTROL=/tmp/standin-calls/control

# Process 1 of the namespace: records SIGTERM (the program's reboot signal) and waits for the test.
rm -f /tmp/pid1-signals
trapped=0
trap 'echo TERM >> /tmp/pid1-signals; trapped=1' TERM
"$prog" "$@" &
child=$!
status=0
while :; do
  trapped=0
  if wait "$child"; then status=0; else status=$?; fi
  # wait returns early (status > 128) when a trapped signal arrives, also when the child ended
  # just then: wait again, for the child's own status.
  if [ "$trapped" = 1 ] && [ "$status" -gt 128 ]; then continue; fi
  break
done
exit "$status"
