#!/usr/bin/env bash
# The Debian package of fwpkg, made as its README says from a fresh build tree (the fwpkg preset:
# a Release build of the fwpkg target and its manual page only), unpacked into a scratch
# directory: the fwpkg in it runs, the manual page and the bash completion are there and name
# every command and option the tool itself names.
# Arguments: SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1
scratch=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in help2man dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-host.sh installs it)"
done
rm -rf "$scratch"
mkdir -p "$scratch"
tree=$scratch/build
cd "$src"
cmake --preset fwpkg -B "$tree" >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$tree" -j 2 --target fwpkg fwpkg-man >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
# Only what the package needs was built: not the recorder's program.
[ ! -e "$tree/bin/update" ] || fail "the fwpkg build also built bin/update"
cpack --config "$tree/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^project(update VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Package)" = fwpkg ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
dpkg-deb -f "$deb" Depends | grep -q libssl || fail "Depends lacks the OpenSSL library: $(dpkg-deb -f "$deb" Depends)"
# Its executables: fwpkg and nothing else (the recorder's update is not a host tool).
bins=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 ~ /\/bin\// {print $6}')
[ "$bins" = "./usr/bin/fwpkg" ] || fail "executables in the package: $bins"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
fwpkg=$root/usr/bin/fwpkg
[ "$("$fwpkg" --version)" = "fwpkg $version" ] || fail "--version says: $("$fwpkg" --version)"
work=$scratch/work
mkdir -p "$work"
head -c 70001 /dev/urandom >"$work/uImage"
"$fwpkg" create -o "$work/Program.bin" --pub R6110P02 --compat HXR510-04M --component uImage="$work/uImage" >/dev/null
"$fwpkg" verify "$work/Program.bin" | grep -q '^checksum ok: ' || fail "verify of the new package"
printf 'x' | dd of="$work/Program.bin" bs=1 seek=5000 conv=notrunc status=none
if "$fwpkg" verify "$work/Program.bin" >/dev/null; then fail "verify passed a changed package"; fi

# The commands, as the tool's usage names them, and each command's options, as its --help names them.
commands=$("$fwpkg" --help | sed -n 's/^  fwpkg \([a-z][a-z]*\).*/\1/p' | sort -u)
[ -n "$commands" ] || fail "no commands in fwpkg --help"

man=$root/usr/share/man/man1/fwpkg.1.gz
[ -s "$man" ] || fail "no manual page $man"
page=$(zcat "$man")
grep -q '^\.TH FWPKG "1"' <<<"$page" || fail "the manual page has no .TH line"
for c in $commands; do
  grep -q "^\.SS $c\$" <<<"$page" || fail "the manual page has no section for $c"
done

completion=$root/usr/share/bash-completion/completions/fwpkg
[ -s "$completion" ] || fail "no bash completion $completion"
# shellcheck source=/dev/null
source "$completion"
complete_words() { # the completion of the words given, the last one being completed
  COMP_WORDS=(fwpkg "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _fwpkg
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
[ "$(complete_words "" | grep -v '^-' | tr '\n' ' ')" = "$(echo $commands) " ] ||
  fail "commands completed: $(complete_words "" | tr '\n' ' '); the tool's: $(echo $commands)"
for c in $commands; do
  # The options of its usage lines and of its option lines (the prose may name another command's).
  want=$("$fwpkg" "$c" --help | sed -n -E "s/^ *(usage: )?fwpkg $c //p; s/^ +(-[a-zA-Z], )?(--[a-z][a-z-]*).*/\2/p" |
    grep -o -- '--[a-z][a-z-]*' | sort -u | grep -vx -- '--help\|--version' || true)
  got=$(complete_words "$c" -- | grep -vx -- '--help\|--version' || true)
  [ "$want" = "$got" ] || fail "options of $c: completion offers [$(echo $got)], fwpkg $c --help names [$(echo $want)]"
done
# A file is completed where the option takes one.
[ "$(cd "$work" && complete_words verify --pubkey Prog)" = Program.bin ] || fail "no file completed after --pubkey"
echo "ok: $(basename "$deb")"
