#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine. Idempotent.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
need=(cmake g++ make pkg-config libgtest-dev libgmock-dev libcurl4-openssl-dev libmxml-dev util-linux file zip unzip
      python3 clang libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user libcurl4-openssl-dev:armhf libmxml-dev:armhf openssl
      g++-aarch64-linux-gnu zlib1g-dev zlib1g-dev:armhf libssl-dev libssl-dev:armhf ca-certificates)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  rm -f /var/lib/apt/lists/.update-stamp
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}"
fi
