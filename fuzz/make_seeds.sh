#!/usr/bin/env bash
# Builds the package seeds with fwpkg: make_seeds.sh FWPKG OUTDIR (OUTDIR/<target>/...).
set -euo pipefail
fwpkg=$1
out=$2
pk="$out/fuzz_packet"
de="$out/fuzz_decision"
mkdir -p "$pk" "$de"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'kernel bytes' >"$work/uImage"
printf 'root file system' >"$work/rootfs"
"$fwpkg" create -o "$pk/two_images" --inner V1.0 --pub R0101P01 --compat 'NVR-A$NVR-B' \
  --image 0="$work/uImage@0x100000" --image 3="$work/rootfs"
"$fwpkg" create -o "$pk/no_crc" --no-crc-sum --inner V1.0 --pub R0101 --compat NVR-A --image 1="$work/uImage"
"$fwpkg" create -o "$pk/count_15" --pub R0101 --compat NVR-A --image 0="$work/uImage" --count 15
"$fwpkg" create -o "$pk/past_end" --pub R0101 --compat NVR-A --entry 2=4096,0x2000
"$fwpkg" create -o "$pk/truncated" --pub R0101 --compat NVR-A --image 0="$work/rootfs" --truncate 0x1008
# The decision reads the head and list areas and then a board type.
for f in "$pk"/*; do
  { head -c 2048 "$f"; printf 'NVR-B'; } >"$de/$(basename "$f")"
done
# Signed and unsigned packages for the signature reader.
sg="$out/fuzz_signature"
mkdir -p "$sg"
"$fwpkg" keygen --key "$work/seed.key" --pubkey "$work/seed.pub"
"$fwpkg" create -o "$sg/unsigned" --pub R0101 --compat NVR-A --image 0="$work/uImage" --image 3="$work/rootfs"
cp "$sg/unsigned" "$sg/signed"
"$fwpkg" sign --key "$work/seed.key" "$sg/signed" >/dev/null
"$fwpkg" create -o "$sg/empty_payload" --pub R0101 --compat NVR-A --entry 0=0,0
"$fwpkg" sign --key "$work/seed.key" "$sg/empty_payload" >/dev/null
