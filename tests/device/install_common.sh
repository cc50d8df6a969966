# Shared by the installation device tests (inside the emulated recorder): the programs under
# test, package fixtures and observers.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

BUILD=${NVR_BUILD_DIR:-$(cd "$here/../.." && pwd)/build}
DRIVER=$BUILD/tests/install_driver
# The program copies itself from its own path, which the device limits to 63 characters: a
# build tree deeper than that is represented by a copy at a short path.
if [ ${#DRIVER} -gt 63 ]; then
    mkdir -p /opt/nvr-test
    cp "$DRIVER" /opt/nvr-test/install_driver
    DRIVER=/opt/nvr-test/install_driver
fi
UPDATE=$BUILD/bin/update
FWPKG=$BUILD/bin/fwpkg
export UPDATE_CLOCK_MS_PER_S=1
log=/var/log/update.log

# Sub-images of random data (the sizes are not page multiples, to catch a wrong tail).
make_images() { # DIR
    mkdir -p "$1"
    head -c 196000 /dev/urandom > "$1/uboot"
    head -c 4096 /dev/urandom > "$1/config"
    head -c 300001 /dev/urandom > "$1/kernel"
    head -c 500003 /dev/urandom > "$1/program"
    head -c 100005 /dev/urandom > "$1/activex"
}

# A package for the family-8 board: u-boot 0, configuration 2, kernel 3, program 4, activex 5.
make_package() { # OUT DIR [fwpkg options...]
    local out=$1 dir=$2
    shift 2
    mkdir -p "$(dirname "$out")"
    "$FWPKG" create -o "$out" --inner HXRV610R300B02 --pub R6110P02 --compat HXR510-08M \
        --image 0="$dir/uboot" --image 2="$dir/config" --image 3="$dir/kernel" \
        --image 4="$dir/program" --image 5="$dir/activex" "$@" ||
        t_fail "fwpkg could not build $out"
}

# The driver's installation: $t_out ends with the line "result=N".
install_result() { tail -n1 <<<"$t_out"; }

# Records every value written to the progress file (a FIFO meanwhile) until stop_rates, which
# prints them joined. Writes that follow each other quickly can reach one read, so the values
# come without separators: a sequence of two-digit values still reads unambiguously. The reader
# holds the FIFO open for reading and writing, so it never sees an end between two writes: a
# reader that reopened it after each would drop a value written while it was closing.
start_rates() {
    rm -f /tmp/update_rate.log /tmp/rates
    mkfifo /tmp/update_rate.log
    : > /tmp/rates
    cat 0<> /tmp/update_rate.log >> /tmp/rates &
    rates_reader=$!
}
stop_rates() {
    local i v
    echo end > /tmp/update_rate.log
    # A loaded machine may take its time to copy the last values; ten minutes is the bound.
    for i in $(seq 6000); do
        case "$(cat /tmp/rates)" in *end) break ;; esac
        sleep 0.1
    done
    kill "$rates_reader"
    wait "$rates_reader" 2>/dev/null
    rm -f /tmp/update_rate.log
    v=$(cat /tmp/rates)
    printf %s "${v%end}"
}

# The recorded nandwrite calls as "DEVICE MODE" lines.
nand_writes() {
    emu-tool calls nandwrite | awk '{print $2, $1}'
}

# FILE holds the texts in this order.
in_order() { # FILE TEXT...
    local file=$1 last=-1 at t
    shift
    for t in "$@"; do
        at=$(grep -boF -- "$t" "$file" | head -n1 | cut -d: -f1)
        [ -n "$at" ] && [ "$at" -gt "$last" ] || { echo "out of order or missing: $t"; return 1; }
        last=$at
    done
}

# The flash partition holds FILE at its start, byte for byte.
flash_holds() { # MTD FILE
    cmp -n "$(stat -c %s "$2")" "$2" "/dev/$1"
}
