#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine. Idempotent.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=900)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The package manager's output goes to a log, shown only when it fails.
apt_log=$root/build/setup-host-apt.log
quiet_apt() {
  mkdir -p "$(dirname "$apt_log")"
  if ! apt-get "${apt_opts[@]}" "$@" >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    echo "setup-host.sh: apt-get $1 failed (log: $apt_log)" >&2
    return 1
  fi
}
need=(cmake g++ make pkg-config libgtest-dev libgmock-dev libcurl4-openssl-dev libmxml-dev util-linux mount file zip unzip
      python3 python3-jsonschema clang clang-format libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user libcurl4-openssl-dev:armhf libmxml-dev:armhf openssl
      g++-aarch64-linux-gnu zlib1g-dev zlib1g-dev:armhf libssl-dev libssl-dev:armhf ca-certificates
      # The device build: its unit tests, and OpenSSL and libcurl built from Debian's sources;
      # the static C library the device executable links.
      libgtest-dev:armhf libgmock-dev:armhf dpkg-dev perl libc6-dev-armhf-cross
      # fwpkg's manual page, made from its --help.
      help2man
      # fwpkg's keys in PKCS#11 tokens: the standard's header as p11-kit ships it; SoftHSM and
      # pkcs11-tool (opensc) for its tests, with xxd.
      libp11-kit-dev softhsm2 opensc xxd)
update=""
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  update=1
fi
# Debian's source packages (apt-get source), beside the binary ones, unless some entry has them.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  sources=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" && sources+=("$f")
  done
  # The same archives as the binary entries, as source entries of their own: deb822 entries
  # (a Debian 12 container image) and one-line ones (the installer's and mmdebstrap's
  # /etc/apt/sources.list).
  for f in "${sources[@]}"; do
    sed -n 's/^Types:.*/Types: deb-src/p; /^\(URIs\|Suites\|Components\|Signed-By\):/p; /^$/p' "$f"
  done > /etc/apt/sources.list.d/update-deb-src.sources
  oneline=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != /etc/apt/sources.list.d/update-deb-src.list ] &&
      oneline+=$(sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f")$'\n'
  done
  printf '%s' "$oneline" | sed '/^$/d' > /etc/apt/sources.list.d/update-deb-src.list
  [ -s /etc/apt/sources.list.d/update-deb-src.sources ] || rm -f /etc/apt/sources.list.d/update-deb-src.sources
  [ -s /etc/apt/sources.list.d/update-deb-src.list ] || rm -f /etc/apt/sources.list.d/update-deb-src.list
  if [ ! -e /etc/apt/sources.list.d/update-deb-src.sources ] && [ ! -e /etc/apt/sources.list.d/update-deb-src.list ]; then
    echo "setup-host.sh: no apt sources (deb lines or deb822 entries) to add deb-src entries for" >&2
    exit 1
  fi
  update=1
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ -n "$update" ] || [ ${#missing[@]} -gt 0 ]; then
  echo "setup-host.sh: apt-get update"
  quiet_apt update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-host.sh: installing ${#missing[@]} Debian packages: ${missing[*]}"
  quiet_apt install -y -qq --no-install-recommends "${missing[@]}"
fi
