#!/bin/bash
# Prepares an emulated recorder: Debian packages, the guest kernel and its
# modules, the board modules and the initramfs; for the ARM recorder also the
# guest's own armhf user space. Idempotent; a second run with everything in
# place takes a few seconds.
#
#   emu/setup.sh [--arch amd64|armhf]
#
#   NVR_EMU_ARCH    the recorder: amd64 (default, fast) or armhf (the device's processor)
#   NVR_EMU_CACHE   where the kernel, modules and initramfs go
#                   (default <repo>/build/emu, for armhf <repo>/build/emu-armhf)
#   NVR_EMU_REFRESH=1   look up the kernel ABI again and rebuild everything
set -euo pipefail

emu_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$emu_dir")
arch=${NVR_EMU_ARCH:-amd64}

say() { printf 'emu/setup.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

while [ $# -gt 0 ]; do
    case $1 in
        --arch) [ $# -ge 2 ] || die "--arch needs amd64 or armhf"; arch=$2; shift 2 ;;
        -h|--help) sed -n '2,15s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
        *) die "unknown argument $1 (usage: emu/setup.sh [--arch amd64|armhf])" ;;
    esac
done
case $arch in
    amd64) cache=${NVR_EMU_CACHE:-$repo/build/emu} ;;
    armhf) cache=${NVR_EMU_CACHE:-$repo/build/emu-armhf} ;;
    *) die "unknown recorder architecture '$arch' (amd64 or armhf)" ;;
esac

[ "$(id -u)" = 0 ] || die "must run as root (installs Debian packages)"

if [ "$arch" = amd64 ]; then
    packages=(qemu-system-x86 busybox-static mtd-utils cpio kmod tftpd-hpa
              python3 python3-pyftpdlib zip unzip psmisc make gcc xz-utils curl linux-libc-dev)
else
    # The guest's own programs come from Debian's armhf packages (mmdebstrap); the host
    # needs the emulator, the module cross compiler and the tools that pack the guest.
    packages=(qemu-system-arm qemu-user mmdebstrap gcc-12-arm-linux-gnueabihf libc6-dev-armhf-cross
              cpio kmod make xz-utils python3 ca-certificates)
fi

# The package manager's output goes to a log, shown only when it fails.
apt_log=$cache/apt.log
quiet_apt() {
    mkdir -p "$cache"
    if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@" >"$apt_log" 2>&1; then
        cat "$apt_log" >&2
        say "apt-get $1 failed (log: $apt_log)"
        return 1
    fi
}

apt_updated=
apt_update() {
    [ -n "$apt_updated" ] && return 0
    say "apt-get update"
    quiet_apt update -qq
    apt_updated=1
}

missing_packages() {
    local p status
    for p in "$@"; do
        # one line per installed architecture
        status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
        [[ $'\n'$status$'\n' == *$'\ninstall ok installed\n'* ]] || printf '%s\n' "$p"
    done
}

# Package scripts must not start services here (tftpd-hpa would start a
# server on the host): a policy-rc.d that refuses, unless one is in place.
own_policy=
cleanup() { if [ -n "$own_policy" ]; then rm -f /usr/sbin/policy-rc.d; fi; }
trap cleanup EXIT

apt_install() {
    [ $# -gt 0 ] || return 0
    apt_update
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        own_policy=1
    fi
    say "installing: $*"
    local before
    before=$(pidof in.tftpd || true)
    quiet_apt install -y -qq --no-install-recommends "$@"
    cleanup
    own_policy=
    if [[ " $* " == *" tftpd-hpa "* ]]; then
        quiet_tftpd "$before"
    fi
}

# The TFTP server is for the tests, which start their own inside the recorder: the host's
# service is not started at boot, and the service's daemon (in.tftpd --listen) that the install
# started (a policy-rc.d of the machine's that allows starts) is stopped by its process id.
quiet_tftpd() { # PIDS-BEFORE
    local pid
    update-rc.d tftpd-hpa disable >/dev/null 2>&1 || say "cannot disable the tftpd-hpa service at boot"
    for pid in $(pidof in.tftpd || true); do
        [[ " $1 " == *" $pid "* ]] && continue
        tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -- ' --listen ' || continue
        kill "$pid" 2>/dev/null || true
    done
}

mkdir -p "$cache"

if [ "$arch" = armhf ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    say "adding the armhf architecture"
    dpkg --add-architecture armhf
    apt_updated=""
    apt_update
fi
mapfile -t need < <(missing_packages "${packages[@]}")
apt_install "${need[@]}"

# Newer-than test: is any of the later arguments newer than the first (or the first missing)?
stale() {
    local target=$1; shift
    [ -e "$target" ] || return 0
    [ -n "$(find "$@" -newer "$target" -print -quit 2>/dev/null)" ]
}

# fetch_debs DIR PACKAGE...: the packages' .deb files into DIR (apt's lists may be old: one retry after an update).
fetch_debs() {
    local dir=$1; shift
    mkdir -p "$dir"
    (cd "$dir" && apt-get download -qq -o APT::Sandbox::User=root "$@") 2>/dev/null && return 0
    apt_update
    (cd "$dir" && apt-get download -qq -o APT::Sandbox::User=root "$@")
}

# fetch_kernel RELEASE PACKAGE: from Debian's kernel package, the kernel, its configuration and
# the modules of early_modules and flash_modules into $kernel (RELEASE: e.g. 6.1.0-59-amd64).
fetch_kernel() {
    local release=$1 pkg=$2 dl=$cache/dl m f
    say "fetching $pkg"
    rm -rf "$dl" "$kernel.new"
    fetch_debs "$dl" "$pkg"
    mkdir -p "$dl/x" "$kernel.new/modules"
    dpkg-deb -x "$dl/${pkg%%:*}"_*.deb "$dl/x"
    cp "$dl/x/boot/vmlinuz-$release" "$kernel.new/vmlinuz"
    cp "$dl/x/boot/config-$release" "$kernel.new/config"
    for m in "${early_modules[@]}" "${flash_modules[@]}"; do
        f=$(find "$dl/x/lib/modules/$release/kernel" -name "$m.ko" -o -name "$m.ko.xz" | head -n1)
        [ -n "$f" ] || die "module $m not in $pkg"
        case $f in
            *.xz) xz -dc "$f" > "$kernel.new/modules/$m.ko" ;;
            *) cp "$f" "$kernel.new/modules/$m.ko" ;;
        esac
    done
    printf '%s\n' "$abi" > "$kernel.new/abi"
    rm -rf "$kernel" "$dl"
    mv "$kernel.new" "$kernel"
}

if [ "$arch" = armhf ]; then
    . "$emu_dir/setup-armhf.sh"
    exit 0
fi

# Kernel ABI: the one Debian's linux-image-amd64 depends on, remembered in the
# cache so that later runs need no package lists.
abi_file=$cache/kernel-abi
if [ -n "${NVR_EMU_REFRESH:-}" ] || [ ! -s "$abi_file" ]; then
    apt_update
    abi=$(apt-cache depends linux-image-amd64 2>/dev/null |
          sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*\)-amd64$/\1/p' | head -n1)
    [ -n "$abi" ] || die "cannot tell which kernel linux-image-amd64 depends on"
    if [ -s "$abi_file" ] && [ "$(cat "$abi_file")" != "$abi" ]; then
        rm -rf "$cache/kernel"
    fi
    printf '%s\n' "$abi" > "$abi_file"
fi
abi=$(cat "$abi_file")

mapfile -t need < <(missing_packages "linux-headers-$abi-amd64")
apt_install "${need[@]}"
kdir=/usr/src/linux-headers-$abi-amd64
[ -f "$kdir/Makefile" ] || die "headers missing at $kdir"

# Modules the guest loads, in dependency order. The first group is packed
# into the initramfs (needed before the host root is mounted).
early_modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev
               virtio_pci 9pnet 9pnet_virtio netfs fscache 9p overlay)
flash_modules=(mtd bch nandcore nand nandsim mtdram mtd_blkdevs mtdblock jffs2 virtio_blk block2mtd phram)

# QEMU boots the uncompressed kernel through its PVH entry: decompressing
# the bzImage under software emulation costs seconds of every boot.
unpack_kernel() { # BZIMAGE VMLINUX
    python3 - "$1" "$2" <<'PY'
import lzma, sys, zlib
data = open(sys.argv[1], "rb").read()
out = None
off = data.find(b"\xfd7zXZ\x00")
if off >= 0:
    out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[off:])
else:
    off = data.find(b"\x1f\x8b\x08")
    if off >= 0:
        out = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data[off:])
if out is None or out[:4] != b"\x7fELF":
    sys.exit("cannot unpack %s; QEMU will boot it compressed" % sys.argv[1])
open(sys.argv[2], "wb").write(out)
PY
}

kernel=$cache/kernel
if [ ! -s "$kernel/vmlinuz" ] || [ ! -s "$kernel/modules/${flash_modules[-1]}.ko" ]; then
    fetch_kernel "$abi-amd64" "linux-image-$abi-amd64"
fi

if [ ! -s "$kernel/vmlinux" ]; then
    unpack_kernel "$kernel/vmlinuz" "$kernel/vmlinux.new" && mv "$kernel/vmlinux.new" "$kernel/vmlinux" ||
        rm -f "$kernel/vmlinux.new"
fi

board_src=$emu_dir/board
board=$cache/board
if stale "$board/nvr_board.ko" "$board_src" "$kernel/abi" || [ ! -s "$board/nvr_cut.ko" ]; then
    say "building the board module"
    rm -rf "$board"
    mkdir -p "$board"
    cp "$board_src"/*.c "$board_src/Kbuild" "$board_src/Makefile" "$board/"
    if ! make -s -C "$kdir" M="$board" modules > "$board/build.log" 2>&1 ||
       [ ! -s "$board/nvr_board.ko" ] || [ ! -s "$board/nvr_cut.ko" ]; then
        cat "$board/build.log" >&2
        die "board module build failed"
    fi
fi

initramfs=$cache/initramfs.cpio.gz
if stale "$initramfs" "$emu_dir/guest/init" "$emu_dir/setup.sh" "$kernel/abi" /bin/busybox; then
    say "building the initramfs"
    stage=$cache/initramfs.d
    rm -rf "$stage"
    mkdir -p "$stage"/{bin,dev,proc,sys,host,ovl,job,newroot,lib/modules}
    cp /bin/busybox "$stage/bin/busybox"
    for applet in $("$stage/bin/busybox" --list); do
        [ "$applet" = busybox ] || ln -s busybox "$stage/bin/$applet"
    done
    # The init is a busybox sh script: without the applets nothing boots.
    [ -L "$stage/bin/sh" ] || die "busybox (/bin/busybox) lists no applets; is busybox-static installed whole?"
    for m in "${early_modules[@]}"; do
        cp "$kernel/modules/$m.ko" "$stage/lib/modules/"
    done
    printf '%s\n' "${early_modules[@]}" > "$stage/lib/modules/order"
    cp "$emu_dir/guest/init" "$stage/init"
    chmod 755 "$stage/init"
    (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$initramfs.new"
    mv "$initramfs.new" "$initramfs"
    rm -rf "$stage"
fi

say "ready: kernel $abi in $cache"
