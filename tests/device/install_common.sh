# Shared by the installation device tests (inside the emulated recorder): the programs
# under test and the checks.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -f "$here/lib.sh" ] && . "$here/lib.sh"

BUILD=${NVR_BUILD_DIR:-$(cd "$here/../.." && pwd)/build}
DRIVER=$BUILD/tests/install_driver
UPDATE=$BUILD/bin/update
FWPKG=$BUILD/bin/fwpkg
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
expect_in() { # NAME TEXT STRING
    if grep -qF -- "$2" <<<"$3"; then pass "$1"; else fail "$1" "no '$2' in: $3"; fi
}
expect_nogrep() { # NAME TEXT FILE
    if grep -qF -- "$2" "$3" 2>/dev/null; then fail "$1" "'$2' in $3"; else pass "$1"; fi
}

# FILE holds the texts in this order.
in_order() { # FILE TEXT...
    local file=$1 last=-1 at
    shift
    for t in "$@"; do
        at=$(grep -boF -- "$t" "$file" | head -n1 | cut -d: -f1)
        [ -n "$at" ] && [ "$at" -gt "$last" ] || return 1
        last=$at
    done
}

# The flash partition holds FILE at its start, byte for byte.
flash_holds() { # MTD FILE
    cmp -s -n "$(stat -c %s "$2")" "$2" "/dev/$1"
}

finish() {
    echo "$n_pass passed, $n_fail failed"
    [ "$n_fail" -eq 0 ]
}

# Sub-images of random data (the sizes are not page multiples, to catch a wrong tail).
make_images() { # DIR
    mkdir -p "$1"
    head -c 196000 /dev/urandom > "$1/uboot"
    head -c 4096 /dev/urandom > "$1/config"
    head -c 300001 /dev/urandom > "$1/kernel"
    head -c 500003 /dev/urandom > "$1/program"
    head -c 100005 /dev/urandom > "$1/activex"
}

# The package of a family-8 board: u-boot 0, configuration 2, kernel 3, program 4, activex 5.
make_package() { # OUT DIR [fwpkg options...]
    local out=$1 dir=$2
    shift 2
    mkdir -p "$(dirname "$out")"
    "$FWPKG" create -o "$out" --inner HXRV610R300B02 --pub R6110P02 --compat HXR510-08M \
        --image 0="$dir/uboot" --image 2="$dir/config" --image 3="$dir/kernel" \
        --image 4="$dir/program" --image 5="$dir/activex" "$@"
}

# Records every value written to the progress file (a FIFO meanwhile) until stop_rates, which
# prints them joined. Writes that follow each other quickly can reach one read, so the values
# come without separators: a sequence of two-digit values still reads unambiguously.
start_rates() {
    rm -f /tmp/update_rate.log /tmp/rates
    mkfifo /tmp/update_rate.log
    ( while v=$(cat /tmp/update_rate.log); [ "${v%end}" == "$v" ]; do printf %s "$v" >> /tmp/rates; done
      printf %s "${v%end}" >> /tmp/rates ) &
    rates_reader=$!
}
stop_rates() {
    echo end > /tmp/update_rate.log
    wait "$rates_reader"
    rm -f /tmp/update_rate.log
    cat /tmp/rates
}

# The recorded nandwrite calls as "DEVICE MODE" lines.
nand_writes() {
    emu-tool calls nandwrite | awk '{print $2, $1}'
}
