# Shared by the installation device tests (inside the emulated recorder): the programs
# under test and the checks.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -f "$here/lib.sh" ] && . "$here/lib.sh"

BUILD=${NVR_BUILD_DIR:-$(cd "$here/../.." && pwd)/build}
DRIVER=$BUILD/tests/install_driver
UPDATE=$BUILD/bin/update
FWPKG=$BUILD/tools/fwpkg/fwpkg
export UPDATE_CLOCK_MS_PER_S=1

n_pass=0
n_fail=0
pass() { n_pass=$((n_pass + 1)); echo "ok   $1"; }
fail() { n_fail=$((n_fail + 1)); echo "FAIL $1"; shift; [ $# -gt 0 ] && printf '     %s\n' "$@"; return 0; }

expect_eq() { # NAME GOT WANT
    if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "got:  $(printf %q "$2")" "want: $(printf %q "$3")"; fi
}
expect_true() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name" "failed: $*"; fi; }
expect_false() { local name=$1; shift; if "$@"; then fail "$name" "succeeded: $*"; else pass "$name"; fi; }
expect_grep() { # NAME TEXT FILE
    if grep -qF -- "$2" "$3" 2>/dev/null; then pass "$1"; else fail "$1" "no '$2' in $3"; fi
}
expect_nogrep() { # NAME TEXT FILE
    if grep -qF -- "$2" "$3" 2>/dev/null; then fail "$1" "'$2' in $3"; else pass "$1"; fi
}

# The flash partition holds FILE at its start, byte for byte.
flash_holds() { # MTD FILE
    cmp -s -n "$(stat -c %s "$2")" "$2" "/dev/$1"
}

finish() {
    echo "$n_pass passed, $n_fail failed"
    [ "$n_fail" -eq 0 ]
}
