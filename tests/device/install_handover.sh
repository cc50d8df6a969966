#!/bin/bash
# Hand-over to the package's own update program (a second copy of this project's update
# executable): one launch per pass, the package back in place, relocation of a package that
# is not in RAM; the delegation course of unknown words.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

# The children are whole update runs: their progress watch must outlast a slow emulated flash.
export UPDATE_CLOCK_MS_PER_S=50
launches() { grep -oF "Launch update cmd (" $log | wc -l; }

t_case "uImage and program from /tmp/Program.bin: one hand-over per pass, the package back after each"
make_images /tmp/img
make_package /tmp/Program.bin /tmp/img --image 8="$UPDATE"
cp /tmp/Program.bin /tmp/orig.bin
rm -f $log /tmp/busybox
emu-tool clear
t_true "$DRIVER" install /tmp/Program.bin 0x43
t_eq "result=0" "$(install_result)"
t_eq 2 "$(launches)" "launches"
t_true in_order $log \
    "Launch update cmd (/tmp/busybox update -local /tmp/ uImage -w -loop)" \
    "Start update process: update -local /tmp/ uImage -w -loop" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ program -w -loop)" \
    "Start update process: update -local /tmp/ program -w -loop"
t_lacks "$(cat $log)" "update relocate"
t_eq "/dev/mtd4 -p
/dev/mtd5 -o" "$(nand_writes)" "flash writes of the children"
t_true flash_holds mtd4 /tmp/img/kernel
t_true flash_holds mtd5 /tmp/img/program
t_cmp /tmp/orig.bin /tmp/Program.bin
t_eq "" "$(ls /tmp | grep '^ln')" "links left"
t_cmp "$UPDATE" /tmp/busybox
t_eq 0 "$(emu-tool count reboot)" "reboots"

t_case "a package on tmpfs elsewhere is used in place; an existing link name is left alone"
make_images /tmp/img2
make_package /tmp/pkg/Program.bin /tmp/img2 --image 8="$UPDATE"
echo stale > /tmp/pkg/lnuImage.bin
rm -f $log /tmp/Program.bin
t_true "$DRIVER" install /tmp/pkg/Program.bin 0x41
t_eq "result=0" "$(install_result)"
t_file_contains $log "Launch update cmd (/tmp/busybox update -local /tmp/pkg/ uImage -w -loop)"
t_false test -e /tmp/Program.bin
t_eq stale "$(cat /tmp/pkg/lnuImage.bin)" "existing link"
t_lacks "$(cat $log)" "create hard link"
t_true flash_holds mtd4 /tmp/img2/kernel

t_case "a package on jffs2 is copied to /tmp/Program.bin first; a forced request hands -f on"
make_images /tmp/img3
mkdir -p /var/runtime/pkg
make_package /var/runtime/pkg/Program.bin /tmp/img3 --image 8="$UPDATE"
cp /var/runtime/pkg/Program.bin /tmp/orig3.bin
rm -f $log /tmp/Program.bin
t_true "$DRIVER" install /var/runtime/pkg/Program.bin 0x41 force
t_eq "result=0" "$(install_result)"
t_file_contains $log "update relocate /var/runtime/pkg/Program.bin -> /tmp/Program.bin"
t_file_contains $log "Launch update cmd (/tmp/busybox update -local /tmp uImage -f -w -loop)"
t_cmp /tmp/orig3.bin /tmp/Program.bin
t_cmp /tmp/orig3.bin /var/runtime/pkg/Program.bin
t_false test -e /tmp/lnuImage.bin
t_true flash_holds mtd4 /tmp/img3/kernel
rm -rf /var/runtime/pkg

t_case "a forced hand-over still needs the checksum: nothing is launched"
make_package /tmp/bad/Program.bin /tmp/img --image 8="$UPDATE" --crc-sum 77
rm -f $log /tmp/busybox
t_status 1 "$DRIVER" install /tmp/bad/Program.bin 0x41 force
t_eq "result=-4" "$(install_result)"
t_contains "$t_out" "update check crc failed."
t_eq 0 "$(launches)" "launches"
t_false test -e /tmp/busybox
t_true flash_holds mtd4 /tmp/img3/kernel

# The delegation course: words this version does not know go to the package's program.
cat > /tmp/recorder <<'REC'
#!/bin/sh
printf '<%s>' "$@" > /tmp/delegated.args
exit 7
REC
make_package /tmp/dpkg/Program.bin /tmp/img --image 8=/tmp/recorder
while IFS='|' read -r words want; do
    t_case "delegation of '$words'"
    rm -f /tmp/delegated.args /tmp/busybox
    # shellcheck disable=SC2086
    t_status 7 "$UPDATE" -local /tmp/dpkg $words
    t_eq "$want" "$(cat /tmp/delegated.args 2>/dev/null)" "arguments"
done <<'CASES'
-f -w newword|<update><-local></tmp/dpkg/><-f><-w><newword><-loop>
program -w newword other|<update><-local></tmp/dpkg/><program><-w><newword><other><-loop>
uImage program newword|<update><-local></tmp/dpkg/><newword><-loop>
CASES

t_case "delegation with a wrong checksum launches nothing"
make_package /tmp/dbad/Program.bin /tmp/img --image 8=/tmp/recorder --crc-sum 1
rm -f /tmp/delegated.args /tmp/busybox
t_status 252 "$UPDATE" -local /tmp/dbad -w newword
t_contains "$t_out" "update check crc failed."
t_false test -e /tmp/delegated.args
t_false test -e /tmp/busybox
t_eq 101 "$(cat /tmp/update_rate.log)" "progress"

t_case "delegation with an empty update-program entry fails"
make_package /tmp/dnone/Program.bin /tmp/img
t_status 255 "$UPDATE" -local /tmp/dnone -w newword
t_contains "$t_out" "RelocateUpdate failed."

t_done
