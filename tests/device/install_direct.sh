#!/bin/bash
# Installation by this program itself: passes, checksum, flash tool, customization, progress,
# failed writes; the flash holds the sub-images afterwards.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

img=/tmp/img
make_images $img
mkdir -p /tmp/oemsrc/oem
head -c 2000 /dev/urandom > /tmp/oemsrc/oem/bootlogo_non.gz
(cd /tmp/oemsrc && zip -qr $img/oem.zip oem)
pkg=/tmp/pkg/Program.bin
make_package $pkg $img --image 10=$img/oem.zip

t_case "a full pass then the u-boot pass, each checking the checksum"
rm -f $log /tmp/busybox
emu-tool clear
start_rates
t_true "$DRIVER" install $pkg 0xe7   # relaunch requested, but the package has no program of its own
rates=$(stop_rates)
t_eq "result=0" "$(install_result)"
t_eq "607080859095""607080859095" "$rates" "progress values"
t_eq 2 "$(grep -c 'Read head crc:' $log)" "checksum checks"
t_true in_order $log "update uImage......" "update program......" "update web oem activex & logo......" \
    "loading u-boot.bin...."
t_eq "/dev/mtd4 -p
/dev/mtd5 -o
/dev/mtd6 -o
/dev/mtd1 -p" "$(nand_writes)" "flash writes"
for p in mtd4:kernel mtd5:program mtd6:activex mtd1:uboot; do
    t_true flash_holds "${p%%:*}" "$img/${p#*:}"
done
t_cmp "$DRIVER" /tmp/busybox   # the flash tool is a copy of the running program

t_case "customization in the full pass only: the archive's boot logo, never the u-boot image"
# This family's layout names no boot-logo entry (its slot 9 is empty, index 0): the logo step is
# skipped, and only the archive's own logo goes to flash_tool.
t_eq 1 "$(emu-tool count flash_tool)" "flash_tool calls"
t_cmp "$(emu-tool file flash_tool 1)" /tmp/oemsrc/oem/bootlogo_non.gz
t_file_contains $log "customization length: $(stat -c %s $img/oem.zip)."
t_file_contains $log "update UPDATE_LoadCustom."

t_case "uImage alone writes the kernel only (no slave kernel partition on this board)"
make_images /tmp/img2
make_package /tmp/pkg2/Program.bin /tmp/img2
rm -f /tmp/busybox $log
# A /tmp/update is never made the flash tool: it may be another user's.
cp "$UPDATE" /tmp/update
emu-tool clear
t_true "$DRIVER" install /tmp/pkg2/Program.bin 0x41
t_eq "result=0" "$(install_result)"
t_eq "/dev/mtd4 -p" "$(nand_writes)" "flash writes"
t_true flash_holds mtd4 /tmp/img2/kernel
t_true flash_holds mtd5 $img/program
t_lacks "$(cat $log)" "update slave uImage"
t_cmp "$DRIVER" /tmp/busybox   # the program's own copy, not /tmp/update
rm -f /tmp/update

# A flash tool that fails some erases.
cat > /tmp/busybox.fails <<FAILS
#!/bin/bash
case "\$1 \$2" in
    "flash_eraseall /dev/mtd6"|"flash_eraseall /dev/mtd3"|"flash_eraseall /dev/mtd4") exit 5 ;;
esac
exec "$UPDATE" "\$@"
FAILS
chmod +x /tmp/busybox.fails
export INSTALL_FLASH_TOOL=/tmp/busybox.fails

t_case "failed activex and configuration writes still end in success"
rm -f $log
emu-tool clear
t_true "$DRIVER" install $pkg 0x2a
t_eq "result=0" "$(install_result)"
t_eq 2 "$(grep -cF 'Erase flash failed.' $log)" "erase failures"
t_eq "/dev/mtd5 -o" "$(nand_writes)" "flash writes"
t_true flash_holds mtd5 $img/program

t_case "a failed kernel write ends the installation"
rm -f $log
emu-tool clear
t_status 1 "$DRIVER" install $pkg 0x03
t_eq "result=5" "$(install_result)"
t_file_contains $log "update uImage failed."
t_file_contains $log "update uImage.bin failed! ulRet=5"
t_eq 0 "$(emu-tool count nandwrite)" "flash writes"
t_lacks "$(cat $log)" "update program......"
unset INSTALL_FLASH_TOOL
rm -f /tmp/busybox

t_case "a wrong checksum writes nothing unless the request is forced"
make_package /tmp/bad/Program.bin /tmp/img2 --crc-sum 12345
rm -f $log
emu-tool clear
t_status 1 "$DRIVER" install /tmp/bad/Program.bin 0x02
t_eq "result=-4" "$(install_result)"
t_contains "$t_out" "update check crc failed."
t_eq 0 "$(emu-tool count nandwrite)" "flash writes"
t_true "$DRIVER" install /tmp/bad/Program.bin 0x02 force
t_eq "result=0" "$(install_result)"
t_true flash_holds mtd5 /tmp/img2/program

t_case "the configuration partition is erased after the read-only remount, never written"
rm -f $log
emu-tool clear
t_true "$DRIVER" install $pkg 0x08
t_eq "result=0" "$(install_result)"
t_eq 0 "$(emu-tool count nandwrite)" "flash writes"
t_true in_order $log "remount config mtd as read-only" "loading config...." "Write flash over."
t_eq 0 "$(head -c 65536 /dev/mtd3 | tr -d '\377' | wc -c)" "bytes not erased"

t_done
