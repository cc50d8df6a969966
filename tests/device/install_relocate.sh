#!/bin/bash
# Relocation to /tmp/memupdate: from the build tree, from the relocated places, and the
# limit of the executable's path.
. "$(dirname "${BASH_SOURCE[0]}")/install_common.sh"

# A cp on PATH that records its calls before it copies, or fails when told to.
mkdir -p /tmp/spy
cat > /tmp/spy/cp <<'SPY'
#!/bin/bash
printf '%s\n' "$*" >> /tmp/spy/cp.calls
[ -f /tmp/spy/cp.fail ] && exit "$(cat /tmp/spy/cp.fail)"
exec /bin/cp "$@"
SPY
chmod +x /tmp/spy/cp
spy() { PATH=/tmp/spy:$PATH "$@"; }

t_case "from the build tree the program re-executes as /tmp/memupdate with the same arguments"
rm -f /tmp/memupdate /tmp/spy/cp.calls
t_true spy "$DRIVER" relocate one "two words" "" -w
t_eq "relocate=0
exe=/tmp/memupdate
argv[0]=$DRIVER
argv[1]=relocate
argv[2]=one
argv[3]=two words
argv[4]=
argv[5]=-w" "$t_out"
t_cmp "$DRIVER" /tmp/memupdate
# Copied by the program itself into a new file of root's alone, not by a cp onto what was there.
t_false test -e /tmp/spy/cp.calls
t_eq "root 700" "$(stat -c '%U %a' /tmp/memupdate)" "owner and mode"

for place in /tmp/memupdate /tmp/busybox; do
    t_case "run as $place it goes on without copying"
    rm -f /tmp/spy/cp.calls
    /bin/cp "$DRIVER" "$place"
    t_true spy "$place" relocate x
    t_eq "relocate=0
exe=$place
argv[0]=$place
argv[1]=relocate
argv[2]=x" "$t_out"
    t_false test -e /tmp/spy/cp.calls
done
rm -f /tmp/busybox

t_case "an executable path of 63 characters relocates, one of 64 fails"
dir63=/tmp/$(printf 'd%.0s' $(seq 1 54))
mkdir -p "$dir63" "${dir63}e"
/bin/cp "$DRIVER" "$dir63/drv"
/bin/cp "$DRIVER" "${dir63}e/drv"
t_eq 63 "$(printf %s "$dir63/drv" | wc -c)" "path length"
rm -f /tmp/memupdate
t_true "$dir63/drv" relocate
t_eq "exe=/tmp/memupdate" "$(sed -n 2p <<<"$t_out")"
rm -f /tmp/memupdate
t_status 255 "${dir63}e/drv" relocate
t_eq "read update link failed, error: File name too long
relocate=-1
exe=${dir63}e/drv
argv[0]=${dir63}e/drv
argv[1]=relocate" "$t_out"
t_false test -e /tmp/memupdate

t_case "a failed copy is the result and nothing is started"
# A mount point under the name cannot be replaced by the copy.
rm -rf /tmp/memupdate $log
mkdir /tmp/memupdate
mount -t tmpfs busy /tmp/memupdate
t_status 255 "$DRIVER" relocate
umount /tmp/memupdate
# Said on the console too: a run relocates before its log is open.
t_eq "failed to exec cmd cp  -f $DRIVER /tmp/memupdate, iRet -1
The program cannot be copied to /tmp/memupdate (Device or resource busy): the update does not start.
relocate=-1
exe=$DRIVER" "$(sed -n 1,4p <<<"$t_out")"
t_file_contains $log "failed to exec cmd cp  -f $DRIVER /tmp/memupdate, iRet -1"
rm -rf /tmp/memupdate

t_case "a copy that cannot be started gives -1"
rm -f $log
mount -o remount,noexec /tmp
t_status 255 "$DRIVER" relocate
mount -o remount,exec /tmp
t_eq "failed to start progress /tmp/memupdate 
relocate=-1" "$(sed -n 1,2p <<<"$t_out")"
t_file_contains $log "failed to start progress /tmp/memupdate "
rm -rf /tmp/memupdate

t_case "what another user made at /tmp/memupdate gives way"
rm -rf /tmp/memupdate
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mkdir /tmp/memupdate && touch /tmp/memupdate/x'
t_true "$DRIVER" relocate y
t_eq "exe=/tmp/memupdate" "$(sed -n 2p <<<"$t_out")"
t_eq "root 700" "$(stat -c '%U %a' /tmp/memupdate)" "owner and mode"
rm -rf /tmp/memupdate

t_done
