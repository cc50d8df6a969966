#!/usr/bin/python3
"""MTD requests for device tests, with request numbers taken from the
kernel's mtd-abi.h header rather than written down here.

  mtdctl.py info DEVICE            type=.. flags=.. size=.. erasesize=.. writesize=.. oobsize=..
  mtdctl.py isbad DEVICE OFFSET... prints 1 for a bad erase block, 0 for a good one, a line each
  mtdctl.py erase DEVICE START LENGTH
  mtdctl.py unlock DEVICE START LENGTH
A failed request prints the errno name and exits 1.
"""
import ctypes
import errno
import fcntl
import os
import re
import struct
import sys

HEADER = "/usr/include/mtd/mtd-abi.h"


class MtdInfoUser(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint8), ("flags", ctypes.c_uint32),
                ("size", ctypes.c_uint32), ("erasesize", ctypes.c_uint32),
                ("writesize", ctypes.c_uint32), ("oobsize", ctypes.c_uint32),
                ("padding", ctypes.c_uint64)]


class EraseInfoUser(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("length", ctypes.c_uint32)]


SIZES = {"struct mtd_info_user": ctypes.sizeof(MtdInfoUser),
         "struct erase_info_user": ctypes.sizeof(EraseInfoUser),
         "__kernel_loff_t": 8}
DIRS = {"": 0, "W": 1, "R": 2, "WR": 3}


def requests():
    text = open(HEADER).read()
    found = {}
    for m in re.finditer(r"#define\s+(MEM\w+)\s+_IO(WR|R|W)?\('M',\s*(\d+),\s*([^)]+?)\)", text):
        name, direction, nr, typ = m.group(1), m.group(2) or "", int(m.group(3)), m.group(4).strip()
        if typ not in SIZES:
            continue
        found[name] = (DIRS[direction] << 30) | (SIZES[typ] << 16) | (ord("M") << 8) | nr
    return found


def fail(e):
    print(errno.errorcode.get(e.errno, str(e.errno)))
    sys.exit(1)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    req = requests()
    cmd, dev = argv[0], argv[1]
    fd = os.open(dev, os.O_RDWR if cmd in ("erase", "unlock") else os.O_RDONLY)
    try:
        if cmd == "info":
            info = MtdInfoUser()
            fcntl.ioctl(fd, req["MEMGETINFO"], info, True)
            print("type=%d flags=%d size=%d erasesize=%d writesize=%d oobsize=%d" % (
                info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize))
        elif cmd == "isbad":
            for arg in argv[2:]:
                offset = bytearray(struct.pack("q", int(arg, 0)))
                print(fcntl.ioctl(fd, req["MEMGETBADBLOCK"], offset, True))
        elif cmd in ("erase", "unlock"):
            arg = EraseInfoUser(int(argv[2], 0), int(argv[3], 0))
            fcntl.ioctl(fd, req["MEMERASE" if cmd == "erase" else "MEMUNLOCK"], arg, True)
        else:
            sys.exit(__doc__)
    except OSError as e:
        fail(e)
    finally:
        os.close(fd)


if __name__ == "__main__":
    main(sys.argv[1:])
