#!/bin/bash
# HTTP download of the package with resume, against the scriptable server on the loopback.
# Runs inside the emulated recorder; ACQ_DRIVER names the acquisition driver.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

drv=${ACQ_DRIVER:?ACQ_DRIVER not set}
log=/var/log/update.log
stat=/tmp/download_stat.log
rate=/tmp/update_rate.log
work=$(t_tmpdir)
url=http://127.0.0.1:8080/Program.bin

fresh() { rm -f /tmp/Program.bin "$stat" "$rate"; : > "$log"; }
serve() { emu-serve http "$work/www" "$@" >/dev/null; }
requests() { emu-serve log http; }
exists() { [ -e "$1" ] && echo yes || echo no; }
failed_download() { # the partial package and the status file removed, progress 101
    t_eq no "$(exists /tmp/Program.bin)" "package left"
    t_eq no "$(exists "$stat")" "status file left"
    t_eq 101 "$(cat "$rate")" "progress"
}

mkdir -p "$work/www"
pkg=$work/www/Program.bin
head -c 10485760 /dev/urandom > "$pkg"

t_case "http: a whole download, byte-identical, last progress record kept"
serve
fresh
t_true "$drv" http "$url"
t_cmp "$pkg" /tmp/Program.bin
t_eq "Stat:0,DownladRate:100" "$(cat "$stat")" "status file"
t_eq 50 "$(cat "$rate")" "progress"

t_case "http: later progress folded with the download; a missing status file fails it"
serve
fresh
t_true "$drv" http "http://op:Url-Secret@127.0.0.1:8080/Program.bin" rate 37 rate 100 rm "$stat" rate 60
t_eq "http=0
rate=68 err=0
rate=100 err=0
Download failed err is[4]
rate=101 err=-1" "$t_out" "driver output"
t_eq no "$(exists /tmp/Program.bin)" "package left"
t_lacks "$(cat "$log")" "Url-Secret" "update log"

t_case "http: a stall of more than 30 s after 3 MiB is resumed from the received count"
serve --stall-after 3145728 --stall-for 45 --stall-then close
fresh
t0=$(date +%s)
t_true "$drv" http "$url"
t_note "stall and resume took $(($(date +%s) - t0)) s"
t_cmp "$pkg" /tmp/Program.bin
t_contains "$(requests)" "range=bytes=3145728- status=206"
t_file_contains "$log" "Http breakpoint transmission fails. err is 28/200"
t_eq "Stat:0,DownladRate:100" "$(cat "$stat")" "status file"

t_case "http: a stall before the first byte fails with 4"
serve --stall-before 45
fresh
t0=$(date +%s)
t_status 1 "$drv" http "$url"
t_note "stall before the first byte took $(($(date +%s) - t0)) s"
t_contains "$t_out" "http=4"
t_contains "$t_out" "Download failed err is[4]"
t_contains "$t_out" "Fail to call curl_easy_perform, err:28"
failed_download

t_case "http: a 404 with a short page is too small (2)"
serve
fresh
t_status 1 "$drv" http "http://127.0.0.1:8080/missing/Program.bin"
t_contains "$t_out" "Http breakpoint transmission fails. err is 0/404"
t_contains "$t_out" "File too small, maybe no file on website."
t_contains "$t_out" "http=2"
failed_download

t_case "http: no announced length is too small (2)"
serve --no-length
fresh
t_status 1 "$drv" http "$url"
t_contains "$t_out" "File too small, maybe no file on website."
t_contains "$t_out" "http=2"
failed_download

t_case "http: four redirects fail (4), three are followed"
serve --redirect 4
fresh
t_status 1 "$drv" http "$url"
t_contains "$t_out" "Fail to call curl_easy_perform, err:47"
t_contains "$t_out" "http=4"
failed_download
serve --redirect 3
fresh
t_true "$drv" http "$url"
t_cmp "$pkg" /tmp/Program.bin

t_case "http: an existing /tmp/Program.bin is taken, nothing downloaded, and the run says so"
serve
fresh
printf 'already here' > /tmp/Program.bin
before=$(requests | wc -l)
t_true "$drv" http "$url" rate 37
t_eq "/tmp/Program.bin found from an earlier run, not downloaded.
http=0
rate=37 err=0" "$t_out" "driver output"
t_eq "already here" "$(cat /tmp/Program.bin)" "package"
t_eq "$before" "$(requests | wc -l)" "requests"
t_eq no "$(exists "$stat")" "status file"

t_case "http: the cloud version step reads the downloaded head"
python3 -c 'import sys; sys.stdout.buffer.write(b"V6.0.0 cloud".ljust(256, b"\0") + b"HXR510-08M".ljust(1792, b"\0") + bytes(20000))' \
    > "$pkg"
fresh
t_true "$drv" version 5 "" admin "" /tmp/Program.bin "$url"
t_contains "$t_out" "version=0 head=<V6.0.0 cloud> compat=<HXR510-08M>"
emu-serve stop http

t_done
