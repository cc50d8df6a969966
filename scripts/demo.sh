#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine (as root): installs what is needed, builds,
# makes a sample firmware package, boots the emulated recorder, serves the package by TFTP
# inside it and updates the recorder as an operator would with "update -tftp 127.0.0.1 all".
# Exits 0 only when the flash partitions hold the package's images and the recorder was
# asked to reboot.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
step() { printf '\n== %s\n' "$*"; }

step "setting up the host and the emulated recorder"
bash scripts/setup-host.sh
bash emu/setup.sh
step "building"
bash scripts/build.sh

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/srv" "$demo/images"
step "making a sample package with fwpkg"
head -c 300000 /dev/urandom > "$demo/images/uImage.img"
head -c 900000 /dev/urandom > "$demo/images/program.img"
head -c 120000 /dev/urandom > "$demo/images/activex.img"
# Family-8 directory: 3 kernel, 4 program, 5 web plug-in and logo, 8 the package's update program.
build/bin/fwpkg create -o "$demo/srv/Program.bin" \
    --inner HXRV610R300B02 --unnamed demo --pub R6110P02 --compat 'HXR510-04M$HXR510-08M$HXR510-16M' \
    --image 3="$demo/images/uImage.img" --image 4="$demo/images/program.img" \
    --image 5="$demo/images/activex.img" --image 8="$root/build/bin/update"
build/bin/fwpkg list "$demo/srv/Program.bin"

step "booting the emulated recorder"
emu/nvr-emu run --update-bin "$root/build/bin/update" -- bash "$root/scripts/demo-guest.sh" "$demo"
