#!/bin/bash
# Power cuts during the boot environment re-seal. The two copies (/dev/mtd2, /dev/mtd7) live on
# block2mtd over virtio disks, which keep their contents when the recorder stops hard. For each
# point the recorder is cut there (an immediate reset, no sync), then one more boot reads every
# cut pair back through MTD: at least one copy must carry a correct CRC, and each copy must be in
# the state the order of the re-seal gives (whole first copy before the second is touched).
# Runs on the host: it boots the recorder once per point and once to read back.
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
emu=$repo/emu/nvr-emu
# Run from the tests' binary directory; the driver and the library are built into device/.
bin=$PWD/device
driver=$bin/flash_driver
shim=$bin/libpower_cut_shim.so
for f in "$driver" "$shim"; do
    [ -f "$f" ] || { echo "missing $f (build the tests first)"; exit 1; }
done

work=$(mktemp -d "$bin/power_cut.XXXXXX")
# lib.sh's own clean-up (its work directory under /tmp, the closing count) runs after this one.
trap 'rc=$?; rm -rf "$work"; (exit "$rc"); t__exit' EXIT
SIZE=$((0x80000))
# The package's public version selects the 128 KiB block; the copies were sealed over 512 KiB.
PUB=R6122P15

# Two distinct copies sealed over 512 KiB, every byte of their data significant.
python3 - "$work" "$SIZE" <<'PY'
import random, struct, sys, zlib
work, n = sys.argv[1], int(sys.argv[2])
for name, seed in (("env", 1), ("bak", 2)):
    rnd = random.Random(seed)
    body = b"bootdelay=1\0baudrate=115200\0copy=%s\0" % name.encode()
    body += bytes(rnd.getrandbits(8) for _ in range(n - 4 - len(body)))
    open("%s/%s.orig" % (work, name), "wb").write(struct.pack("<I", zlib.crc32(body)) + body)
PY

# point: the state each copy must be in after the cut (old: as before; new: re-sealed over
# 128 KiB, data kept; bad: not valid).
points=(erase1:before erase1:after write1:half write1:after erase2:before erase2:after
        write2:half write2:after exit)
declare -A want=(
    [erase1:before]="old old" [erase1:after]="bad old" [write1:half]="bad old"
    [write1:after]="new old" [erase2:before]="new old" [erase2:after]="new bad"
    [write2:half]="new bad" [write2:after]="new new" [exit]="new new")

# In the recorder: block2mtd over /dev/vda and /dev/vdb, standing in for the two copies.
cat > "$work/attach.sh" <<'SH'
insmod "$NVR_EMU_MODULES/block2mtd.ko" || exit 90
for d in /dev/vd?; do
    echo "$d,131072" > /sys/module/block2mtd/parameters/block2mtd || exit 91
done
# mtd_of DISK: the MTD device block2mtd made of it
mtd_of() { grep -F "\"block2mtd: $1\"" /proc/mtd | sed 's,:.*,,; s,^,/dev/,'; }
SH

disks=()
for p in "${points[@]}"; do
    t_case "power cut at $p"
    tag=${p/:/-}
    cp "$work/env.orig" "$work/$tag.env"
    cp "$work/bak.orig" "$work/$tag.bak"
    disks+=(--disk "$work/$tag.env" --disk "$work/$tag.bak")
    t_run "$emu" run --timeout 300 --disk "$work/$tag.env" --disk "$work/$tag.bak" --share "$work" -- \
        bash -c '. "$1/attach.sh"
                 mount --bind "$(mtd_of /dev/vda)" /dev/mtd2 && mount --bind "$(mtd_of /dev/vdb)" /dev/mtd7 || exit 92
                 LD_PRELOAD=$2 POWER_CUT=$3 POWER_CUT_FLUSH=/dev/vda:/dev/vdb POWER_CUT_MARK=$1/$4.mark \
                     "$5" --log "$1/$4.log" env-reseal "$6"
                 echo "not cut: $?"' \
        sh "$work" "$shim" "$p" "$tag" "$driver" "$PUB"
    # The recorder ends without a result: it was reset in the middle of the command.
    t_eq 125 "$t_rc" "runner status"
    t_eq "$p" "$(cat "$work/$tag.mark" 2>/dev/null)" "cut point reached"
    t_lacks "$t_out" "not cut" "driver output"
    [ "$t_rc" = 125 ] || t_note "$t_out $t_err"
done

t_case "after the cuts, the recorder boots and reads every pair back"
cat > "$work/check.py" <<'PY'
import struct, sys, zlib
work, size = sys.argv[1], int(sys.argv[2])
def state(data, orig):
    crc, = struct.unpack("<I", data[:4])
    if data == orig:
        return "old"
    if data[4:] == orig[4:] and crc == zlib.crc32(data[4:0x20000]):
        return "new"
    return "bad"
def valid(data):
    crc, = struct.unpack("<I", data[:4])
    return any(crc == zlib.crc32(data[4:n]) for n in (0x20000, 0x80000))
for line in sys.stdin:
    tag, env_dev, bak_dev = line.split()
    out = [tag]
    for dev, name in ((env_dev, "env"), (bak_dev, "bak")):
        data = open(dev, "rb").read(size)
        orig = open("%s/%s.orig" % (work, name), "rb").read()
        out.append("%s/%s" % (state(data, orig), "valid" if valid(data) else "invalid"))
    print(" ".join(out))
PY
letters=(a b c d e f g h i j k l m n o p q r s t u v w x y z)
pairs=""
i=0
for p in "${points[@]}"; do
    pairs+="${p/:/-} ${letters[i]} ${letters[i + 1]}"$'\n'
    i=$((i + 2))
done
printf '%s' "$pairs" > "$work/pairs"
t_run "$emu" run --timeout 300 "${disks[@]}" --share "$work" -- \
    bash -c '. "$1/attach.sh"
             while read -r tag a b; do echo "$tag $(mtd_of /dev/vd$a) $(mtd_of /dev/vd$b)"; done < "$1/pairs" |
                 python3 "$1/check.py" "$1" "$2"' sh "$work" "$SIZE"
t_eq 0 "$t_rc" "read-back status"
[ "$t_rc" = 0 ] || t_note "$t_err"

printf '\n%-16s %-18s %-18s %-10s %s\n' point /dev/mtd2 /dev/mtd7 expected pass
for p in "${points[@]}"; do
    tag=${p/:/-}
    read -r _ env bak < <(grep "^$tag " <<< "$t_out")
    expected=${want[$p]}
    verdict=pass
    [ "${env%/*} ${bak%/*}" = "$expected" ] || verdict="FAIL: states"
    [[ $env == */valid || $bak == */valid ]] || verdict="FAIL: no valid copy"
    printf '%-16s %-18s %-18s %-10s %s\n' "$p" "${env:-?}" "${bak:-?}" "${expected/ /+}" "$verdict"
    [ "$verdict" = pass ] || t_fail "$p: $verdict (mtd2 ${env:-?}, mtd7 ${bak:-?}, expected $expected)"
done
t_done
