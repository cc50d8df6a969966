# The stand-in library of both test tiers (sourced, POSIX sh): a stand-in of a device tool
# records each call and answers with the failure a test set up for it. One record format:
#   $STANDIN_CALLS/calls.log      every call of every tool, in order: TOOL [ARG] [ARG]...
#   $STANDIN_CALLS/TOOL.N.args    the arguments of the N-th call of TOOL, one per line
#   $STANDIN_CALLS/TOOL.N.file    a copy of the file that call was given (tools that take one)
#   $STANDIN_CALLS/TOOL.N.status  the exit status it gave
#   $STANDIN_CONTROL/TOOL         "COUNT STATUS": the next COUNT calls exit STATUS;
#                                 "always STATUS": every call does
# The emulated recorder keeps them in /run/nvr-emu (emu-tool reads and sets them there); the
# host tests' sandbox points both variables into its private /tmp.

STANDIN_CALLS=${STANDIN_CALLS:-/run/nvr-emu/calls}
STANDIN_CONTROL=${STANDIN_CONTROL:-/run/nvr-emu/control}

# standin_count TOOL: prints how many calls of TOOL are recorded.
standin_count() {
    _sc_n=0
    if [ -f "$STANDIN_CALLS/calls.log" ]; then
        while IFS= read -r _sc_line; do
            case $_sc_line in "$1" | "$1 "*) _sc_n=$((_sc_n + 1)) ;; esac
        done < "$STANDIN_CALLS/calls.log"
    fi
    echo "$_sc_n"
}

# standin_call TOOL FILE ARGS...: records the call (FILE, when not empty, is kept as a copy),
# sets standin_n to its number, returns the status it must fail with (0: succeed).
standin_call() {
    _sc_tool=$1 _sc_file=$2
    shift 2
    mkdir -p "$STANDIN_CALLS" "$STANDIN_CONTROL"
    standin_n=$(($(standin_count "$_sc_tool") + 1))
    { printf '%s' "$_sc_tool"; for _sc_a in "$@"; do printf ' [%s]' "$_sc_a"; done; printf '\n'; } \
        >> "$STANDIN_CALLS/calls.log"
    printf '%s\n' "$@" > "$STANDIN_CALLS/$_sc_tool.$standin_n.args"
    if [ -n "$_sc_file" ] && [ -f "$_sc_file" ]; then
        cp "$_sc_file" "$STANDIN_CALLS/$_sc_tool.$standin_n.file"
    fi
    _sc_fail=0
    if [ -f "$STANDIN_CONTROL/$_sc_tool" ]; then
        read -r _sc_count _sc_status < "$STANDIN_CONTROL/$_sc_tool" || true
        _sc_status=${_sc_status:-1}
        if [ "$_sc_count" = always ]; then
            _sc_fail=$_sc_status
        elif [ "${_sc_count:-0}" -gt 0 ]; then
            _sc_fail=$_sc_status
            echo "$((_sc_count - 1)) $_sc_status" > "$STANDIN_CONTROL/$_sc_tool"
        fi
    fi
    return "$_sc_fail"
}

# standin_status TOOL STATUS: records the status of the current call and exits with it.
standin_status() {
    echo "$2" > "$STANDIN_CALLS/$1.$standin_n.status"
    exit "$2"
}

# standin_fail TOOL COUNT|always [STATUS]: the next COUNT calls (or all) exit STATUS (1).
standin_fail() {
    mkdir -p "$STANDIN_CONTROL"
    echo "$2 ${3:-1}" > "$STANDIN_CONTROL/$1"
}

# standin_clear [TOOL]: forgets the calls and failures of TOOL, or of every tool.
standin_clear() {
    if [ $# -eq 0 ]; then
        rm -rf "$STANDIN_CALLS"/* "$STANDIN_CONTROL"/* 2>/dev/null
        return 0
    fi
    if [ -f "$STANDIN_CALLS/calls.log" ]; then
        while IFS= read -r _sc_line; do
            case $_sc_line in "$1" | "$1 "*) ;; *) printf '%s\n' "$_sc_line" ;; esac
        done < "$STANDIN_CALLS/calls.log" > "$STANDIN_CALLS/calls.log.new"
        mv "$STANDIN_CALLS/calls.log.new" "$STANDIN_CALLS/calls.log"
    fi
    rm -f "$STANDIN_CALLS/$1".* "$STANDIN_CONTROL/$1"
}
