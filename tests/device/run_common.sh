# Shared by the update-run device tests: results, a package builder, servers, flash checks.
# Sourced by run_update.sh and run_console.sh inside the emulated recorder, after lib.sh.

# Every check is a case of its own in lib.sh's count.
ok() { t_case "$1"; t_true true; }
not_ok() { t_case "$1"; shift; t_fail "${*:-failed}"; }
expect_eq() { t_case "$1"; t_eq "$2" "$3"; }       # NAME EXPECTED ACTUAL
expect_has() { t_case "$1"; t_contains "$3" "$2"; } # NAME NEEDLE TEXT
expect_lacks() { t_case "$1"; t_lacks "$3" "$2"; }  # NAME NEEDLE TEXT
finish() { t_done; }

UPDATE_BIN=${UPDATE_BIN:-${NVR_UPDATE_BIN:-}}
[ -x "$UPDATE_BIN" ] || { echo "UPDATE_BIN names no program"; exit 1; }
FWPKG=${FWPKG:?FWPKG names the package tool}
# The operator types "update": the project's executable under that name.
mkdir -p /usr/local/bin
ln -sf "$UPDATE_BIN" /usr/local/bin/update

work=$(mktemp -d /tmp/run.XXXXXX)
srv=$work/srv
img=$work/img
mkdir -p "$srv" "$img"
RECORD=/var/runtime/log/update_record.log
LOG=/var/log/update.log
DEVICE_INNER=$(sed -n 's/^INN://p' /.version)

# Family 8: sub-image index of each component and the partition it goes to.
declare -A INDEX=([uboot]=0 [uImage]=3 [program]=4 [activex]=5)
declare -A MTD=([uboot]=/dev/mtd1 [uImage]=/dev/mtd4 [program]=/dev/mtd5 [activex]=/dev/mtd6)
declare -A SIZE=([uboot]=40000 [uImage]=70000 [program]=150000 [activex]=30000)

# Fresh random images, so that each case's flash contents can only come from that case.
make_images() {
    local c
    for c in "${!SIZE[@]}"; do head -c "${SIZE[$c]}" /dev/urandom > "$img/$c.bin"; done
}

# make_pkg OUT INNER [fwpkg options...]; --updater FILE puts FILE in as the package's program.
make_pkg() {
    local out=$1 inner=$2 c
    shift 2
    local opts=(--inner "$inner" --unnamed demo --pub R6110P02 --compat "HXR510-04M\$$(cat /proc/board_type)")
    for c in "${!INDEX[@]}"; do opts+=(--image "${INDEX[$c]}=$img/$c.bin"); done
    while [ $# -gt 0 ]; do
        case $1 in
            --updater) opts+=(--image "8=$2"); shift 2 ;;
            --pub) opts[5]=$2; shift 2 ;;
            --compat) opts[7]=$2; shift 2 ;;
            *) opts+=("$1"); shift ;;
        esac
    done
    "$FWPKG" create -o "$out" "${opts[@]}" >/dev/null || { echo "fwpkg failed"; exit 1; }
}

# The first bytes of the partition equal the image.
flash_holds() { # COMPONENT
    cmp -s -n "${SIZE[$1]}" "$img/$1.bin" "${MTD[$1]}"
}
flash_sum() {
    local c
    for c in uboot uImage program activex; do head -c "${SIZE[$c]}" "${MTD[$c]}" | md5sum; done
}

reboots() { emu-board reboots | tr '\n' ' ' | sed 's/ $//'; }
REBOOTED="sigterm 3 rmc 1 command 0"
NOT_REBOOTED="sigterm 0 rmc 0 command 0"

# run_update VAR STATUSVAR ARGS... : runs "update ARGS" as an operator would, from /, for at
# most RUN_TIMEOUT seconds (600), through the words of the array RUN_UNDER when set (another
# root, a system-call floor).
run_update() {
    local -n out_ref=$1 st_ref=$2
    shift 2
    local t0=$SECONDS
    out_ref=$(cd / && timeout "${RUN_TIMEOUT:-600}" ${RUN_UNDER[@]+"${RUN_UNDER[@]}"} update "$@" 2>&1 </dev/null)
    st_ref=$?
    echo "# update $* -> $st_ref in $((SECONDS - t0)) s"
}

FTP_USER=operator FTP_PASS=s3cr3t-pw
serve() { # tftp|ftp|http|local [emu-serve http options...]: the package directory served
    local via=$1
    shift
    case $via in
        tftp) emu-serve tftp "$srv" >/dev/null ;;
        ftp) emu-serve ftp "$srv" "$FTP_USER" "$FTP_PASS" >/dev/null ;;
        http) emu-serve http "$srv" --port 8080 "$@" >/dev/null ;;
    esac
}
source_args() { # tftp|ftp|http|local -> the words naming the package's source
    case $1 in
        tftp) echo "-tftp 127.0.0.1" ;;
        ftp) echo "-ftp 127.0.0.1 -u $FTP_USER -p $FTP_PASS" ;;
        http) echo "-nimbus http://127.0.0.1:8080/Program.bin" ;;
        local) echo "-local $srv" ;;
    esac
}

# full_update NAME VIA with|without: a fresh package (with or without the package's own update
# program) fetched by VIA and installed with "all"; the flash, the record, the log and the
# reboot request checked, each a case of its own.
full_update() {
    local name=$1 via=$2 own=$3 c extra=()
    make_images
    [ "$own" = with ] && extra=(--updater "$UPDATE_BIN")
    make_pkg "$srv/Program.bin" "INNER-$via-$own" "${extra[@]}"
    emu-board reset-reboots
    rm -f "$RECORD" "$LOG"
    # shellcheck disable=SC2046
    run_update out st $(source_args "$via") all
    expect_eq "$name: exit status" 0 "$st"
    expect_has "$name: report" "update all success!" "$out"
    expect_has "$name: reboot message" "Update success. System reboot now..." "$out"
    for c in uImage program activex; do
        if flash_holds "$c"; then ok "$name: $c in ${MTD[$c]}"; else not_ok "$name: $c in ${MTD[$c]}"; fi
    done
    expect_eq "$name: record" "Previous Verion: $DEVICE_INNER|Upgraded Verion: INNER-$via-$own" \
        "$(head -n 2 "$RECORD" 2>&1 | paste -sd'|')"
    expect_eq "$name: record has three lines" 3 "$(wc -l < "$RECORD" 2>/dev/null)"
    expect_eq "$name: date line" "$(date +%Y)" "$(sed -n 3p "$RECORD" | grep -o '[0-9]\{4\}$')"
    expect_eq "$name: reboot requested" "$REBOOTED" "$(reboots)"
    if [ "$own" = with ]; then
        expect_has "$name: handed over" "Launch update cmd" "$(cat "$LOG")"
    else
        expect_lacks "$name: installed itself" "Launch update cmd" "$(cat "$LOG")"
    fi
    if [ "$via" = ftp ]; then
        expect_lacks "$name: password not on the console" "$FTP_PASS" "$out"
        expect_lacks "$name: password not in the log" "$FTP_PASS" "$(cat "$LOG")"
    fi
}

# debug_kernel_load: a bare kernel image from the TFTP server, loaded directly with -debug
# (the server must serve $srv); the partition, the report and the reboot checked.
debug_kernel_load() {
    make_images
    cp "$img/uImage.bin" "$srv/uImage"
    emu-board reset-reboots
    run_update out st -tftp 127.0.0.1 uImage -debug
    expect_eq "-debug uImage: exit status" 0 "$st"
    if flash_holds uImage; then ok "-debug uImage: written to ${MTD[uImage]}"; else not_ok "-debug uImage: written"; fi
    expect_has "-debug uImage: reboot message" "Update success. System reboot now..." "$out"
    expect_eq "-debug uImage: reboot requested" "$REBOOTED" "$(reboots)"
}

# running_instance / end_instance: an update run that stays running (its download waits on a
# server that accepts and never answers) for a second one to meet; $instance is its process.
running_instance() {
    /usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8089)); s.listen(4); c = s.accept(); time.sleep(300)' &
    silent_server=$!
    for _ in $(seq 1200); do (exec 3<>/dev/tcp/127.0.0.1/8089) 2>/dev/null && break; sleep 0.1; done
    # The probe took the server's only accept: the run's connection waits in the queue, unanswered.
    rm -f /tmp/memupdate
    (cd / && exec update -nimbus http://127.0.0.1:8089/Program.bin uImage -w </dev/null >/dev/null 2>&1) &
    instance=$!
    for _ in $(seq 1200); do [ -e /tmp/memupdate ] && break; sleep 0.1; done
    sleep 0.5
}
end_instance() {
    kill -KILL "$instance" "$silent_server" 2>/dev/null
    wait "$instance" "$silent_server" 2>/dev/null
    rm -f /tmp/Program.bin /tmp/download_stat.log
}
