# Device test library, sourced by the test scripts that run inside the
# emulated recorder (bash). A script is a sequence of named cases:
#
#   . "$(dirname "$0")/lib.sh"
#   t_case "kernel partition is 8 MiB"
#   t_eq 00800000 "$(awk '$1 == "mtd4:" {print $2}' /proc/mtd)"
#   t_done
#
# A case passes when all its checks pass and it made at least one. t_done
# prints "N passed, N failed" (cases) and exits non-zero on any failure; a
# script that ends without t_done counts as failed.
#
#   t_case NAME                    start a case (ends the one before)
#   t_eq EXPECTED ACTUAL [WHAT]    strings equal
#   t_ne UNEXPECTED ACTUAL [WHAT]  strings differ
#   t_cmp FILE1 FILE2              files equal byte for byte
#   t_contains TEXT NEEDLE [WHAT]  NEEDLE occurs in TEXT
#   t_lacks TEXT NEEDLE [WHAT]     NEEDLE does not occur in TEXT
#   t_file_contains FILE NEEDLE    NEEDLE occurs in the file
#   t_status EXPECTED CMD...       CMD exits with EXPECTED (output kept as by t_run)
#   t_run CMD...                   run CMD: $t_rc, $t_out, $t_err, files $t_outf, $t_errf
#   t_true CMD... / t_false CMD... CMD succeeds / fails
#   t_fail MESSAGE                 fail the case with a message
#   t_note MESSAGE                 a line of context in the output
#   t_tmpdir                       a fresh directory, removed at the end

t_passed=0
t_failed=0
t_name=""
t_checks=0
t_bad=0
t_finished=""
t_work=$(mktemp -d "${TMPDIR:-/tmp}/devtest.XXXXXX")
t_outf=$t_work/out
t_errf=$t_work/err
t_rc=0 t_out="" t_err=""

t__end_case() {
    [ -n "$t_name" ] || return 0
    if [ "$t_checks" -eq 0 ]; then
        echo "  no check ran"
        t_bad=1
    fi
    if [ "$t_bad" -eq 0 ]; then
        t_passed=$((t_passed + 1))
        echo "PASS: $t_name"
    else
        t_failed=$((t_failed + 1))
        echo "FAIL: $t_name"
    fi
    t_name=""
}

t_case() {
    t__end_case
    t_name=$1
    t_checks=0
    t_bad=0
    echo "---- $t_name"
}

t__check() { # OK(0/1) MESSAGE...
    t_checks=$((t_checks + 1))
    if [ "$1" -ne 0 ]; then
        shift
        t_bad=1
        printf '  check failed: %s\n' "$@"
        [ -n "$t_name" ] || { t_name="(checks outside a case)"; }
    fi
}

t_fail() { t__check 1 "$*"; }
t_note() { printf '  note: %s\n' "$*"; }

t_eq() {
    if [ "$1" == "$2" ]; then t__check 0; else
        t__check 1 "${3:-value}: expected [$1], got [$2]"
    fi
}

t_ne() {
    if [ "$1" != "$2" ]; then t__check 0; else
        t__check 1 "${3:-value}: expected anything but [$1]"
    fi
}

t_cmp() {
    local msg
    if msg=$(cmp -- "$1" "$2" 2>&1); then t__check 0; else
        t__check 1 "files differ: ${msg:-$1 $2}"
    fi
}

t_contains() {
    if [[ $1 == *"$2"* ]]; then t__check 0; else
        t__check 1 "${3:-text} lacks [$2]; it is:" "$1"
    fi
}

t_lacks() {
    if [[ $1 != *"$2"* ]]; then t__check 0; else
        t__check 1 "${3:-text} contains [$2]; it is:" "$1"
    fi
}

t_file_contains() {
    if [ ! -f "$1" ]; then
        t__check 1 "no file $1"
    elif grep -qF -- "$2" "$1"; then t__check 0; else
        t__check 1 "$1 lacks [$2]; it holds:" "$(head -c 2000 "$1")"
    fi
}

# The file's text without its trailing newlines, as $(...) gives it, read
# without a process (each one costs under emulation).
t__slurp() { # VAR FILE
    local -n t__v=$1
    t__v=""
    IFS= read -r -d '' t__v < "$2" || true
    while [[ $t__v == *$'\n' ]]; do t__v=${t__v%$'\n'}; done
}

t_run() {
    t_rc=0
    "$@" >"$t_outf" 2>"$t_errf" || t_rc=$?
    t__slurp t_out "$t_outf"
    t__slurp t_err "$t_errf"
}

t_status() {
    local want=$1; shift
    t_run "$@"
    if [ "$t_rc" -eq "$want" ]; then t__check 0; else
        t__check 1 "exit status of [$*]: expected $want, got $t_rc" \
            "stdout: $(head -c 1000 "$t_outf")" "stderr: $(head -c 1000 "$t_errf")"
    fi
}

t_true() { t_status 0 "$@"; }

t_false() {
    t_run "$@"
    if [ "$t_rc" -ne 0 ]; then t__check 0; else
        t__check 1 "[$*] succeeded, expected a failure"
    fi
}

t_tmpdir() {
    mktemp -d "$t_work/case.XXXXXX"
}

t_done() {
    t__end_case
    t_finished=1
    echo "$t_passed passed, $t_failed failed"
    [ "$t_failed" -eq 0 ]
    exit
}

t__exit() {
    local rc=$?
    rm -rf "$t_work"
    if [ -z "$t_finished" ]; then
        t__end_case
        echo "the script ended before t_done (status $rc)"
        echo "$t_passed passed, $((t_failed + 1)) failed"
        exit 1
    fi
}
trap t__exit EXIT
