#!/bin/bash
# Relocation to /tmp/memupdate: from the build tree, from the relocated places, and the
# limit of the executable's path.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

# A cp on PATH that records its calls before it copies.
mkdir -p /tmp/spy
cat > /tmp/spy/cp <<'SPY'
#!/bin/bash
printf '%s\n' "$*" >> /tmp/spy/cp.calls
[ -f /tmp/spy/cp.fail ] && exit "$(cat /tmp/spy/cp.fail)"
exec /bin/cp "$@"
SPY
chmod +x /tmp/spy/cp
spy() { PATH=/tmp/spy:$PATH "$@"; }

# From the build tree: re-executed as /tmp/memupdate with the same arguments.
rm -f /tmp/memupdate /tmp/spy/cp.calls
out=$(spy "$DRIVER" relocate one "two words" "" -w)
expect_eq "from the build tree: output" "$out" "relocate=0
exe=/tmp/memupdate
argv[0]=$DRIVER
argv[1]=relocate
argv[2]=one
argv[3]=two words
argv[4]=
argv[5]=-w"
expect_eq "from the build tree: one copy" "$(cat /tmp/spy/cp.calls)" "-f $DRIVER /tmp/memupdate"
expect_true "the copy is the executable" cmp -s "$DRIVER" /tmp/memupdate

# Already relocated: nothing is copied.
for place in /tmp/memupdate /tmp/busybox; do
    rm -f /tmp/spy/cp.calls
    /bin/cp "$DRIVER" "$place"
    out=$(spy "$place" relocate x)
    expect_eq "run as $place" "$out" "relocate=0
exe=$place
argv[0]=$place
argv[1]=relocate
argv[2]=x"
    expect_false "run as $place: no copy" test -e /tmp/spy/cp.calls
done
rm -f /tmp/busybox

# The executable's path: 63 characters relocate, 64 do not.
dir63=/tmp/$(printf 'd%.0s' $(seq 1 $((63 - 5 - 1 - 3))))
mkdir -p "$dir63" "${dir63}e"
/bin/cp "$DRIVER" "$dir63/drv"
/bin/cp "$DRIVER" "${dir63}e/drv"
expect_eq "path of 63 characters" "${#dir63}" "$((63 - 4))"
rm -f /tmp/memupdate
out=$("$dir63/drv" relocate)
expect_eq "63 characters relocate" "$(sed -n 2p <<<"$out")" "exe=/tmp/memupdate"
rm -f /tmp/memupdate
out=$("${dir63}e/drv" relocate)
rc=$?
expect_eq "64 characters fail" "$out" "read update link failed, error: File name too long
relocate=-1
exe=${dir63}e/drv
argv[0]=${dir63}e/drv
argv[1]=relocate"
expect_false "64 characters: no copy" test -e /tmp/memupdate

# A failed copy is the result, and nothing is started.
rm -f /tmp/spy/cp.calls /var/log/update.log
echo 3 > /tmp/spy/cp.fail
out=$(spy "$DRIVER" relocate)
expect_eq "failed copy: result" "$(sed -n 1,2p <<<"$out")" "relocate=3
exe=$DRIVER"
expect_grep "failed copy: logged" "failed to exec cmd cp  -f $DRIVER /tmp/memupdate, iRet 3" /var/log/update.log
rm -f /tmp/spy/cp.fail

# The copy cannot be started: the result is -1.
rm -rf /tmp/memupdate
mkdir /tmp/memupdate
out=$("$DRIVER" relocate)
expect_eq "copy not startable: result" "$(sed -n 1p <<<"$out")" "relocate=-1"
expect_grep "copy not startable: logged" "failed to start progress /tmp/memupdate " /var/log/update.log
rm -rf /tmp/memupdate

finish
