#!/bin/bash
# Hand-over to the package's own update program (a second copy of this project's update
# executable): one launch per pass, the package back in place, relocation of a package that
# is not in RAM; the delegation course of unknown words.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

log=/var/log/update.log
# The children are whole update runs: their progress watch must outlast a slow emulated flash.
export UPDATE_CLOCK_MS_PER_S=20
launches() { grep -oF "Launch update cmd (" $log | wc -l; }

# On tmpfs at /tmp/Program.bin: uImage and program, two passes, each handed over.
make_images /tmp/img
make_package /tmp/Program.bin /tmp/img --image 8="$UPDATE"
cp /tmp/Program.bin /tmp/orig.bin
rm -f $log /tmp/busybox
emu-tool clear
out=$("$DRIVER" install /tmp/Program.bin 0x43)
expect_eq "uImage and program: result" "$(tail -n1 <<<"$out")" "result=0"
expect_eq "uImage and program: two launches" "$(launches)" 2
expect_true "uImage and program: launched in order" in_order $log \
    "Launch update cmd (/tmp/busybox update -local /tmp/ uImage -w -loop)" \
    "Start update process: update -local /tmp/ uImage -w -loop" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ program -w -loop)" \
    "Start update process: update -local /tmp/ program -w -loop"
expect_nogrep "uImage and program: not relocated" "update relocate" $log
expect_eq "uImage and program: the children wrote" "$(nand_writes)" "/dev/mtd4 -p
/dev/mtd5 -o"
expect_true "uImage and program: mtd4 holds the kernel" flash_holds mtd4 /tmp/img/kernel
expect_true "uImage and program: mtd5 holds the program" flash_holds mtd5 /tmp/img/program
expect_true "uImage and program: the package is back" cmp -s /tmp/orig.bin /tmp/Program.bin
expect_eq "uImage and program: no link left" "$(ls /tmp | grep '^ln')" ""
expect_true "the package's program ran as /tmp/busybox" cmp -s "$UPDATE" /tmp/busybox
expect_eq "uImage and program: the children did not reboot" "$(emu-tool count reboot)" 0

# On tmpfs elsewhere: used in place; a link name that exists is left alone.
make_images /tmp/img2
make_package /tmp/pkg/Program.bin /tmp/img2 --image 8="$UPDATE"
echo stale > /tmp/pkg/lnuImage.bin
rm -f $log /tmp/Program.bin
out=$("$DRIVER" install /tmp/pkg/Program.bin 0x41)
expect_eq "in place: result" "$(tail -n1 <<<"$out")" "result=0"
expect_grep "in place: launched with its directory" \
    "Launch update cmd (/tmp/busybox update -local /tmp/pkg/ uImage -w -loop)" $log
expect_false "in place: not copied" test -e /tmp/Program.bin
expect_eq "in place: existing link untouched" "$(cat /tmp/pkg/lnuImage.bin)" stale
expect_nogrep "in place: no link made" "create hard link" $log
expect_true "in place: mtd4 holds the kernel" flash_holds mtd4 /tmp/img2/kernel

# On the jffs2 file system: copied to /tmp/Program.bin first; a forced request hands -f on.
make_images /tmp/img3
mkdir -p /var/runtime/pkg
make_package /var/runtime/pkg/Program.bin /tmp/img3 --image 8="$UPDATE"
cp /var/runtime/pkg/Program.bin /tmp/orig3.bin
rm -f $log /tmp/Program.bin
out=$("$DRIVER" install /var/runtime/pkg/Program.bin 0x41 force)
expect_eq "jffs2: result" "$(tail -n1 <<<"$out")" "result=0"
expect_grep "jffs2: relocated" "update relocate /var/runtime/pkg/Program.bin -> /tmp/Program.bin" $log
expect_grep "jffs2: launched from /tmp" "Launch update cmd (/tmp/busybox update -local /tmp uImage -f -w -loop)" $log
expect_true "jffs2: the copy is back in /tmp" cmp -s /tmp/orig3.bin /tmp/Program.bin
expect_true "jffs2: the package stays" cmp -s /tmp/orig3.bin /var/runtime/pkg/Program.bin
expect_false "jffs2: no link left" test -e /tmp/lnuImage.bin
expect_true "jffs2: mtd4 holds the kernel" flash_holds mtd4 /tmp/img3/kernel
rm -rf /var/runtime/pkg

# A forced hand-over still needs the checksum: nothing is launched.
make_package /tmp/bad/Program.bin /tmp/img --image 8="$UPDATE" --crc-sum 77
rm -f $log /tmp/busybox
out=$("$DRIVER" install /tmp/bad/Program.bin 0x41 force)
expect_eq "wrong checksum: result" "$(tail -n1 <<<"$out")" "result=-4"
expect_in "wrong checksum: reported" "update check crc failed." "$out"
expect_eq "wrong checksum: nothing launched" "$(launches)" 0
expect_false "wrong checksum: nothing extracted" test -e /tmp/busybox
expect_true "wrong checksum: mtd4 unchanged" flash_holds mtd4 /tmp/img3/kernel

# The delegation course: words this version does not know go to the package's program.
cat > /tmp/recorder <<'REC'
#!/bin/sh
printf '<%s>' "$@" > /tmp/delegated.args
exit 7
REC
make_package /tmp/dpkg/Program.bin /tmp/img --image 8=/tmp/recorder
while IFS='|' read -r words want; do
    rm -f /tmp/delegated.args /tmp/busybox
    # shellcheck disable=SC2086
    "$UPDATE" -local /tmp/dpkg $words > /tmp/out 2>&1
    rc=$?
    expect_eq "delegation '$words': status" "$rc" 7
    expect_eq "delegation '$words': arguments" "$(cat /tmp/delegated.args 2>/dev/null)" "$want"
done <<'CASES'
-f -w newword|<update><-local></tmp/dpkg/><-f><-w><newword><-loop>
program -w newword other|<update><-local></tmp/dpkg/><program><-w><newword><other><-loop>
uImage program newword|<update><-local></tmp/dpkg/><newword><-loop>
CASES

make_package /tmp/dbad/Program.bin /tmp/img --image 8=/tmp/recorder --crc-sum 1
rm -f /tmp/delegated.args /tmp/busybox
out=$("$UPDATE" -local /tmp/dbad -w newword 2>&1)
rc=$?
expect_eq "delegation, wrong checksum: status" "$rc" 252
expect_in "delegation, wrong checksum: reported" "update check crc failed." "$out"
expect_false "delegation, wrong checksum: nothing launched" test -e /tmp/delegated.args
expect_false "delegation, wrong checksum: nothing extracted" test -e /tmp/busybox
expect_eq "delegation, wrong checksum: progress" "$(cat /tmp/update_rate.log)" 101

make_package /tmp/dnone/Program.bin /tmp/img
out=$("$UPDATE" -local /tmp/dnone -w newword 2>&1)
rc=$?
expect_eq "delegation, no update program: status" "$rc" 255
expect_in "delegation, no update program: reported" "RelocateUpdate failed." "$out"

finish
