#!/bin/bash
# HTTP download of the package with resume, against the scriptable server on the loopback.
# Runs inside the emulated recorder; ACQ_DRIVER names the acquisition driver.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

drv=${ACQ_DRIVER:?ACQ_DRIVER not set}
log=/var/log/update.log
stat=/tmp/download_stat.log
rate=/tmp/update_rate.log
work=$(mktemp -d /tmp/acq-http.XXXXXX)
url=http://127.0.0.1:8080/Program.bin
passed=0 failed=0

ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; shift; [ $# -eq 0 ] || printf '  %s\n' "$@"; }
expect() { local name=$1; shift; if "$@"; then ok "$name"; else not_ok "$name" "failed: $*"; fi; }
has() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
content() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
gone() { [ ! -e "$1" ]; }

fresh() { rm -f /tmp/Program.bin "$stat" "$rate"; : > "$log"; }
serve() { emu-serve http "$work/www" "$@" >/dev/null; }
requests() { emu-serve log http; }

mkdir -p "$work/www"
head -c 10485760 /dev/urandom > "$work/www/Program.bin"
pkg=$work/www/Program.bin

# Whole download, then the progress of the installation folded with it.
serve
fresh
out=$("$drv" http "http://op:Url-Secret@127.0.0.1:8080/Program.bin" rate 37 rate 100 rm "$stat" rate 60 2>&1)
expect "whole: result 0, byte-identical" eval 'has "$out" "http=0" && cmp -s "$pkg" /tmp/Program.bin'
expect "whole: progress folded (37 -> 68, 100 stays)" eval 'has "$out" "rate=68 err=0" && has "$out" "rate=100 err=0"'
expect "whole: missing status file turns 60 into 101" \
    eval 'has "$out" "rate=101 err=-1" && has "$out" "Download failed err is[4]" && gone /tmp/Program.bin'
expect "whole: URL password not logged" eval 'lacks "$(cat "$log")" "Url-Secret" && lacks "$out" "Url-Secret"'

fresh
out=$("$drv" http "$url" 2>&1)
expect "whole: status file ends with rate 100" content "$stat" "Stat:0,DownladRate:100"
expect "whole: progress shows half the download" content "$rate" "50"

# A stall of more than 30 s after 3 MiB; the rest is asked for from the received count.
serve --stall-after 3145728 --stall-for 45 --stall-then close
fresh
t0=$(date +%s)
out=$("$drv" http "$url" 2>&1)
t1=$(date +%s)
echo "# stall and resume took $((t1 - t0)) s"
expect "stall: result 0, byte-identical" eval 'has "$out" "http=0" && cmp -s "$pkg" /tmp/Program.bin'
expect "stall: resumed from the received count" has "$(requests)" "range=bytes=3145728- status=206"
expect "stall: timed-out request reported" has "$(cat "$log")" "Http breakpoint transmission fails. err is 28/200"
expect "stall: status file ends Stat:0,DownladRate:100" content "$stat" "Stat:0,DownladRate:100"

# A stall before the first byte.
serve --stall-before 45
fresh
t0=$(date +%s)
out=$("$drv" http "$url" 2>&1)
t1=$(date +%s)
echo "# stall before the first byte took $((t1 - t0)) s"
expect "no first byte: result 4" has "$out" "http=4"
expect "no first byte: failure messages" \
    eval 'has "$out" "Download failed err is[4]" && has "$out" "Fail to call curl_easy_perform, err:28"'
expect "no first byte: files removed, progress 101" eval 'gone /tmp/Program.bin && gone "$stat" && content "$rate" 101'

# A 404 with a short page.
serve
fresh
out=$("$drv" http "http://127.0.0.1:8080/missing/Program.bin" 2>&1)
expect "404: result 2" has "$out" "http=2"
expect "404: breakpoint message and too small" \
    eval 'has "$out" "Http breakpoint transmission fails. err is 0/404" && has "$out" "File too small, maybe no file on website."'
expect "404: files removed, progress 101" eval 'gone /tmp/Program.bin && gone "$stat" && content "$rate" 101'

# No announced length.
serve --no-length
fresh
out=$("$drv" http "$url" 2>&1)
expect "no length: result 2" has "$out" "http=2"
expect "no length: files removed" eval 'gone /tmp/Program.bin && gone "$stat"'

# Four redirects (three are followed).
serve --redirect 4
fresh
out=$("$drv" http "$url" 2>&1)
expect "four redirects: result 4" eval 'has "$out" "http=4" && has "$out" "err:47"'
serve --redirect 3
fresh
out=$("$drv" http "$url" 2>&1)
expect "three redirects: followed" eval 'has "$out" "http=0" && cmp -s "$pkg" /tmp/Program.bin'

# An existing package: nothing downloaded, no status file.
serve
fresh
printf 'already here' > /tmp/Program.bin
before=$(requests | wc -l)
out=$("$drv" http "$url" rate 37 2>&1)
expect "existing package: result 0, kept" eval 'has "$out" "http=0" && content /tmp/Program.bin "already here"'
expect "existing package: no request, no status file, no folding" \
    eval '[ "$(requests | wc -l)" -eq "$before" ] && gone "$stat" && has "$out" "rate=37 err=0"'

# The cloud type through the version step: head read from the downloaded file.
python3 -c 'import sys; sys.stdout.buffer.write(b"V6.0.0 cloud".ljust(256, b"\0") + b"HXR510-08M".ljust(1792, b"\0") + bytes(20000))' \
    > "$work/www/Program.bin"
fresh
out=$("$drv" version 5 "" admin "" /tmp/Program.bin "$url" 2>&1)
expect "cloud version step: head and list read" has "$out" "version=0 head=<V6.0.0 cloud> compat=<HXR510-08M>"
emu-serve stop http

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
