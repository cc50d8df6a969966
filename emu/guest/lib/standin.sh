# Shared by the device-tool stand-ins: each call is recorded under
# $NVR_EMU_CALLS, and a failure set up with emu-tool is answered.
#   TOOL.log      one line per call, the arguments joined by blanks
#   TOOL.N.args   the arguments of call N, one per line
#   TOOL.N.file   a copy of the file that call N was given
#   TOOL.N.status the exit status call N gave

calls=/run/nvr-emu/calls
control=/run/nvr-emu/control

# standin_call TOOL FILE ARGS... -> sets standin_n, returns the status to fail with (0: succeed)
standin_call() {
    local tool=$1 file=$2
    shift 2
    standin_n=1
    local line
    if [ -f "$calls/$tool.log" ]; then
        while IFS= read -r line; do standin_n=$((standin_n + 1)); done < "$calls/$tool.log"
    fi
    printf '%s\n' "$*" >> "$calls/$tool.log"
    printf '%s\n' "$@" > "$calls/$tool.$standin_n.args"
    if [ -n "$file" ] && [ -f "$file" ]; then
        cp "$file" "$calls/$tool.$standin_n.file"
    fi
    local fail=0 count status
    if [ -f "$control/$tool" ]; then
        read -r count status < "$control/$tool" || true
        status=${status:-1}
        if [ "$count" = always ]; then
            fail=$status
        elif [ "${count:-0}" -gt 0 ]; then
            fail=$status
            echo "$((count - 1)) $status" > "$control/$tool"
        fi
    fi
    return "$fail"
}

standin_status() { # TOOL STATUS: records and exits with STATUS
    echo "$2" > "$calls/$1.$standin_n.status"
    exit "$2"
}
