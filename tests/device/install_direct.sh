#!/bin/bash
# Installation by this program itself: passes, checksum, flash tool, customization, progress,
# failed writes; the flash holds the sub-images afterwards.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

img=/tmp/img
make_images $img
mkdir -p /tmp/oemsrc/oem
head -c 2000 /dev/urandom > /tmp/oemsrc/oem/bootlogo_non.gz
(cd /tmp/oemsrc && zip -qr /tmp/img/oem.zip oem)
pkg=/tmp/pkg/Program.bin
make_package $pkg $img --image 10=$img/oem.zip
log=/var/log/update.log

# A full pass, then the u-boot pass; the package has no update program of its own.
rm -f $log /tmp/busybox
emu-tool clear
start_rates
out=$("$DRIVER" install $pkg 0xe7)
rates=$(stop_rates)
expect_eq "full and u-boot: result" "$(tail -n1 <<<"$out")" "result=0"
expect_eq "full and u-boot: progress" "$rates" "607080859095""607080859095"
expect_eq "full and u-boot: checksum in each pass" "$(grep -c 'Read head crc:' $log)" 2
expect_eq "full and u-boot: writes" "$(nand_writes)" "/dev/mtd4 -p
/dev/mtd5 -o
/dev/mtd6 -o
/dev/mtd1 -p"
for p in mtd4:kernel mtd5:program mtd6:activex mtd1:uboot; do
    expect_true "full and u-boot: ${p%%:*} holds the ${p#*:}" flash_holds "${p%%:*}" "$img/${p#*:}"
done
expect_true "the flash tool is a copy of the running program" cmp -s "$DRIVER" /tmp/busybox
# The full pass applies the package's boot logo (entry 0 on this family) and the archive's;
# the u-boot pass applies nothing.
expect_eq "customization only in the full pass" "$(emu-tool count flash_tool)" 2
expect_true "first logo from the package" cmp -s "$(emu-tool file flash_tool 1)" "$img/uboot"
expect_true "second logo from the archive" cmp -s "$(emu-tool file flash_tool 2)" /tmp/oemsrc/oem/bootlogo_non.gz
expect_grep "customization length logged" "customization length: $(stat -c %s $img/oem.zip)." $log

# uImage alone: the kernel only (no slave kernel partition on this board); the flash tool
# links to /tmp/update when that is there.
make_images /tmp/img2
make_package /tmp/pkg2/Program.bin /tmp/img2
rm -f /tmp/busybox $log
cp "$UPDATE" /tmp/update
emu-tool clear
out=$("$DRIVER" install /tmp/pkg2/Program.bin 0x41)
expect_eq "uImage alone: result" "$(tail -n1 <<<"$out")" "result=0"
expect_eq "uImage alone: writes" "$(nand_writes)" "/dev/mtd4 -p"
expect_true "uImage alone: mtd4 holds the new kernel" flash_holds mtd4 /tmp/img2/kernel
expect_true "uImage alone: mtd5 keeps the program" flash_holds mtd5 $img/program
expect_eq "the flash tool links to /tmp/update" "$(readlink /tmp/busybox)" /tmp/update
expect_nogrep "uImage alone: no slave kernel" "update slave uImage" $log

# A flash tool that fails some erases: activex and configuration failures do not count,
# a kernel failure ends the installation.
cat > /tmp/busybox.fails <<FAILS
#!/bin/bash
case "\$1 \$2" in
    "flash_eraseall /dev/mtd6"|"flash_eraseall /dev/mtd3"|"flash_eraseall /dev/mtd4") exit 5 ;;
esac
exec "$UPDATE" "\$@"
FAILS
chmod +x /tmp/busybox.fails
rm -f /tmp/busybox $log
ln -s /tmp/busybox.fails /tmp/busybox
emu-tool clear
out=$("$DRIVER" install $pkg 0x2a)
expect_eq "failed activex and config: result" "$(tail -n1 <<<"$out")" "result=0"
expect_eq "failed activex and config: erase failures" "$(grep -cF 'Erase flash failed.' $log)" 2
expect_eq "failed activex and config: program written" "$(nand_writes)" "/dev/mtd5 -o"
expect_true "failed activex and config: mtd5 holds the program" flash_holds mtd5 $img/program
rm -f $log
emu-tool clear
out=$("$DRIVER" install $pkg 0x03)
expect_eq "failed kernel: result" "$(tail -n1 <<<"$out")" "result=5"
expect_grep "failed kernel: reported" "update uImage failed." $log
expect_grep "failed kernel: pass reported" "update uImage.bin failed! ulRet=5" $log
expect_eq "failed kernel: nothing written" "$(emu-tool count nandwrite)" 0
expect_nogrep "failed kernel: no program pass" "update program......" $log
rm -f /tmp/busybox

# A wrong checksum writes nothing, unless the request is forced.
make_package /tmp/bad/Program.bin /tmp/img2 --crc-sum 12345
rm -f $log
emu-tool clear
out=$("$DRIVER" install /tmp/bad/Program.bin 0x02)
expect_eq "wrong checksum: result" "$(tail -n1 <<<"$out")" "result=-4"
expect_in "wrong checksum: reported" "update check crc failed." "$out"
expect_eq "wrong checksum: nothing written" "$(emu-tool count nandwrite)" 0
out=$("$DRIVER" install /tmp/bad/Program.bin 0x02 force)
expect_eq "wrong checksum forced: result" "$(tail -n1 <<<"$out")" "result=0"
expect_true "wrong checksum forced: mtd5 holds the program" flash_holds mtd5 /tmp/img2/program

# The configuration partition is erased, never written, after the read-only remount.
rm -f $log
emu-tool clear
out=$("$DRIVER" install $pkg 0x08)
expect_eq "config: result" "$(tail -n1 <<<"$out")" "result=0"
expect_eq "config: nothing written" "$(emu-tool count nandwrite)" 0
expect_true "config: remounted read-only first" in_order $log "remount config mtd as read-only" "loading config...."
expect_eq "config: partition erased" "$(head -c 65536 /dev/mtd3 | tr -d '\377' | wc -c)" 0

finish
