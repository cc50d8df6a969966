# The ARM recorder's part of emu/setup.sh (sourced by it, after the host packages):
# Debian's armmp kernel and its modules, the board modules cross-built for it,
# the guest's armhf user space from Debian's packages, and the initramfs.
#
# Cache layout ($cache, default build/emu-armhf):
#   kernel-abi            the ABI linux-image-armmp depends on
#   kernel/               vmlinuz (zImage), config, abi, modules/*.ko
#   kbuild/               the armmp kernel headers, unpacked (never installed: the armhf
#                         headers package would replace the host's compilers)
#   board/                nvr_board.ko, nvr_norsim.ko
#   root/                 the guest's root file system (armhf), shared read-only over 9p
#   tools/kernel-floor    the Linux 3.0 system-call floor (static, armhf)
#   initramfs.cpio.gz

triplet=arm-linux-gnueabihf
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

abi_file=$cache/kernel-abi
if [ -n "${NVR_EMU_REFRESH:-}" ] || [ ! -s "$abi_file" ]; then
    apt_update
    abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
          sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*\)-armmp\(:armhf\)\{0,1\}$/\1/p' | head -n1)
    [ -n "$abi" ] || die "cannot tell which kernel linux-image-armmp:armhf depends on"
    if [ -s "$abi_file" ] && [ "$(cat "$abi_file")" != "$abi" ]; then
        rm -rf "$cache/kernel" "$cache/kbuild"
    fi
    printf '%s\n' "$abi" > "$abi_file"
fi
abi=$(cat "$abi_file")
kver=$(printf '%s' "$abi" | cut -d. -f1,2)   # 6.1.0-59 -> 6.1

# The headers' build scripts are host programs: the amd64 kbuild of the same version.
kbuild_scripts=/usr/lib/linux-kbuild-$kver
mapfile -t need < <(missing_packages "linux-kbuild-$kver")
apt_install "${need[@]}"
[ -d "$kbuild_scripts/scripts" ] || die "no $kbuild_scripts/scripts (linux-kbuild-$kver)"

# Modules the guest loads, in dependency order. The early ones go into the
# initramfs (virtio-mmio transport, the two output consoles, 9p, overlay);
# mtd, nand and bch are built into this kernel, mtdram and block2mtd absent
# (NOR comes from the board's own nvr_norsim).
early_modules=(virtio_mmio virtio_console 9pnet 9pnet_virtio netfs fscache 9p overlay)
flash_modules=(nandsim mtd_blkdevs mtdblock jffs2 virtio_blk)

kernel=$cache/kernel
if [ ! -s "$kernel/vmlinuz" ] || [ ! -s "$kernel/modules/${flash_modules[-1]}.ko" ]; then
    fetch_kernel "$abi-armmp" "linux-image-$abi-armmp:armhf"
fi

# The kernel headers for the board modules, unpacked into the cache: their
# Makefile names the common headers by absolute path, and their scripts link
# points at the armhf kbuild, whose programs do not run here.
kbuild=$cache/kbuild
kdir=$kbuild/usr/src/linux-headers-$abi-armmp
common=$kbuild/usr/src/linux-headers-$abi-common
if [ ! -f "$kdir/Makefile" ] || [ ! -f "$kbuild/abi" ] || [ "$(cat "$kbuild/abi")" != "$abi" ]; then
    say "fetching the headers of linux $abi-armmp"
    dl=$cache/dl
    rm -rf "$dl" "$kbuild"
    fetch_debs "$dl" "linux-headers-$abi-armmp:armhf" "linux-headers-$abi-common"
    mkdir -p "$kbuild"
    for d in "$dl"/linux-headers-*.deb; do dpkg-deb -x "$d" "$kbuild"; done
    sed -i "s#^include /usr/src/linux-headers-$abi-common/Makefile#include $common/Makefile#" "$kdir/Makefile"
    grep -q "^include $common/Makefile" "$kdir/Makefile" || die "unexpected $kdir/Makefile"
    for d in "$kdir" "$common"; do
        ln -sfn "$kbuild_scripts/scripts" "$d/scripts"
        ln -sfn "$kbuild_scripts/tools" "$d/tools"
    done
    printf '%s\n' "$abi" > "$kbuild/abi"
    rm -rf "$dl"
fi

board_src=$emu_dir/board
board=$cache/board
if stale "$board/nvr_board.ko" "$board_src" "$kernel/abi" ||
   stale "$board/nvr_norsim.ko" "$board_src" "$kernel/abi" || [ ! -s "$board/nvr_cut.ko" ]; then
    say "building the board modules for $abi-armmp"
    rm -rf "$board"
    mkdir -p "$board"
    cp "$board_src"/*.c "$board_src/Kbuild" "$board_src/Makefile" "$board/"
    if ! make -s ARCH=arm CROSS_COMPILE="$triplet-" -C "$kdir" M="$board" modules > "$board/build.log" 2>&1 ||
       [ ! -s "$board/nvr_board.ko" ] || [ ! -s "$board/nvr_norsim.ko" ] ||
       [ ! -s "$board/nvr_cut.ko" ]; then
        cat "$board/build.log" >&2
        die "board module build failed"
    fi
fi

# The guest's user space: Debian's armhf packages, unpacked (mmdebstrap's
# extract variant runs no package scripts, so nothing needs emulating here),
# then what those scripts would have set up. OpenSSL's libraries, which
# Python pulls in, are removed: the recorder's root has no libcurl, mxml or
# OpenSSL, and the program under test must start without them.
root_packages=(base-files base-passwd bash bsdutils coreutils dash debianutils diffutils
               findutils grep gzip hostname libc-bin mawk mount netbase procps psmisc sed
               sysvinit-utils tar util-linux
               busybox-static mtd-utils python3 python3-pyftpdlib tftpd-hpa zip unzip
               # mtd-abi.h, from which the tests take the MTD request numbers
               linux-libc-dev)
root=$cache/root
root_recipe="suite=$suite packages=${root_packages[*]} fixups=2"
if [ ! -f "$root/.recipe" ] || [ "$(cat "$root/.recipe")" != "$root_recipe" ]; then
    say "building the guest's armhf root from Debian $suite (mmdebstrap)"
    rm -rf "$root.new"
    if ! mmdebstrap --quiet --variant=extract --architectures=armhf --mode=root \
             --setup-hook=/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh \
             --include="$(IFS=,; echo "${root_packages[*]}")" \
             "$suite" "$root.new" > "$cache/root.log" 2>&1; then
        cat "$cache/root.log" >&2
        die "mmdebstrap failed"
    fi
    r=$root.new
    # Accounts and name service as base-passwd and base-files install them.
    cp "$r/usr/share/base-passwd/passwd.master" "$r/etc/passwd"
    cp "$r/usr/share/base-passwd/group.master" "$r/etc/group"
    [ -f "$r/etc/nsswitch.conf" ] || cp "$r/usr/share/base-files/nsswitch.conf" "$r/etc/nsswitch.conf" 2>/dev/null ||
        printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' > "$r/etc/nsswitch.conf"
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$r/etc/hosts"
    echo recorder > "$r/etc/hostname"
    # The alternatives the package scripts would have made.
    ln -sfn mawk "$r/usr/bin/awk"
    [ -e "$r/usr/bin/which" ] || ln -sfn which.debianutils "$r/usr/bin/which"
    # No OpenSSL in the guest (see above).
    rm -rf "$r"/usr/lib/$triplet/libssl.so* "$r"/usr/lib/$triplet/libcrypto.so* \
           "$r"/usr/lib/$triplet/engines-3 "$r"/usr/lib/$triplet/ossl-modules "$r"/usr/share/doc/libssl3
    # Python's byte code, compiled once here by the host's Python of the same version:
    # compiling at every import under emulation would cost seconds per start.
    pyver=$(find "$r/usr/lib" -maxdepth 1 -name 'python3.[0-9]*' -printf '%f\n' | sort -V | tail -n1)
    if [ -n "$pyver" ] && command -v "$pyver" >/dev/null; then
        for d in "$r/usr/lib/$pyver" "$r/usr/lib/python3/dist-packages"; do
            [ -d "$d" ] && "$pyver" -m compileall -q -j 0 -x '/(test|tests|idle_test|lib2to3)/' \
                -s "$r" -p / "$d" >/dev/null 2>&1 || true
        done
    else
        say "no host $pyver: the guest's Python compiles its modules at each start"
    fi
    [ -x "$r/usr/bin/busybox" ] && [ -x "$r/usr/bin/python3" ] && [ -x "$r/usr/sbin/nandwrite" ] ||
        die "the guest root lacks busybox, python3 or nandwrite"
    printf '%s\n' "$root_recipe" > "$r/.recipe"
    rm -rf "$root"
    mv "$r" "$root"
fi

# The Linux 3.0 system-call floor of the guest (emu/tools/kernel-floor.c), a static program.
tools=$cache/tools
if stale "$tools/kernel-floor" "$emu_dir/tools/kernel-floor.c"; then
    say "building kernel-floor"
    mkdir -p "$tools"
    "$triplet-gcc-12" -static -Os -Wall -Wextra -Werror -o "$tools/kernel-floor.new" \
        "$emu_dir/tools/kernel-floor.c" || die "kernel-floor build failed"
    mv "$tools/kernel-floor.new" "$tools/kernel-floor"
fi

initramfs=$cache/initramfs.cpio.gz
if stale "$initramfs" "$emu_dir/guest/init" "$emu_dir/setup.sh" "$emu_dir/setup-armhf.sh" "$kernel/abi" \
        "$root/.recipe"; then
    say "building the initramfs"
    stage=$cache/initramfs.d
    rm -rf "$stage"
    mkdir -p "$stage"/{bin,dev,proc,sys,host,ovl,job,newroot,lib/modules}
    cp "$root/usr/bin/busybox" "$stage/bin/busybox"
    # The applet list of an ARM busybox, read from the host's (same Debian version).
    for applet in $(qemu-arm "$stage/bin/busybox" --list 2>/dev/null || /bin/busybox --list); do
        [ "$applet" = busybox ] || ln -s busybox "$stage/bin/$applet"
    done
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

say "ready: ARM recorder, kernel $abi-armmp in $cache"
