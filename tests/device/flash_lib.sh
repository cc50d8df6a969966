# Flash helpers of the device tests (sourced inside the recorder after lib.sh).
FL_PY=/usr/bin/python3

# fl_random FILE SIZE SEED: a file of pseudo-random bytes.
fl_random() {
    $FL_PY - "$1" "$2" "$3" <<'PY'
import random, sys
random.seed(int(sys.argv[3]))
with open(sys.argv[1], "wb") as f:
    f.write(random.randbytes(int(sys.argv[2], 0)))
PY
}

# fl_same DEV DEV_OFFSET FILE FILE_OFFSET LENGTH: the bytes are equal (cmp reports a short side).
fl_same() {
    cmp -n "$(($5))" -i "$(($2)):$(($4))" "$1" "$3"
}

# fl_filled DEV OFFSET LENGTH: every byte of the range (at most 10 MiB) is 0xff.
FL_FF=$t_work/ff   # removed with the test library's work directory
head -c $((10 << 20)) /dev/zero | tr '\0' '\377' > "$FL_FF"
fl_filled() {
    cmp -n "$(($3))" -i "$(($2)):0" "$1" "$FL_FF"
}

# fl_fill DEV OFFSET FILE FILE_OFFSET LENGTH: writes a region of FILE to an erased device region.
fl_fill() {
    $FL_PY - "$@" <<'PY'
import os, sys
dev, off, path, foff, n = sys.argv[1], int(sys.argv[2], 0), sys.argv[3], int(sys.argv[4], 0), int(sys.argv[5], 0)
with open(path, "rb") as f:
    f.seek(foff)
    data = f.read(n)
fd = os.open(dev, os.O_WRONLY)
os.lseek(fd, off, 0)
os.write(fd, data)
os.close(fd)
PY
}

# fl_erased_except DEV BLOCK_SIZE BLOCKS SKIP...: every block but the skipped ones is all 0xff.
fl_erased_except() {
    $FL_PY - "$@" <<'PY'
import sys
dev, bs, count = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
skip = {int(x) for x in sys.argv[4:]}
bad = []
with open(dev, "rb") as d:
    for b in range(count):
        d.seek(b * bs)
        a = d.read(bs)
        if b not in skip and a != b"\xff" * bs:
            bad.append(b)
if bad:
    print(f"    blocks not erased: {bad}")
    sys.exit(1)
PY
}

# fl_crc_ok DEV SIZE: the first 4 bytes hold the CRC-32 (little-endian) of bytes 4..SIZE-1.
fl_crc_ok() {
    $FL_PY - "$@" <<'PY'
import struct, sys, zlib
dev, n = sys.argv[1], int(sys.argv[2], 0)
with open(dev, "rb") as d:
    a = d.read(n)
stored, = struct.unpack("<I", a[:4])
if stored != zlib.crc32(a[4:n]):
    print(f"    stored 0x{stored:08x}, data gives 0x{zlib.crc32(a[4:n]):08x}")
    sys.exit(1)
PY
}
