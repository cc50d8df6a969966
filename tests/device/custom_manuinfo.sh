#!/bin/bash
# Customization data in the emulated recorder: the package's manuinfo.txt adapted with the board's
# own serial number and MAC address from /proc/nvram and what loadtools received, one OEM archive
# applied end to end, and the language setting of the board's capability file.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

driver=${CUSTOM_DRIVER:?CUSTOM_DRIVER names the customization driver}
work=$(mktemp -d /tmp/custom.XXXXXX)
passed=0 failed=0

ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; shift; printf '    %s\n' "$@"; }

# same_bytes NAME EXPECTED_FILE ACTUAL_FILE
same_bytes() {
    if cmp -s "$2" "$3"; then ok "$1"; else
        not_ok "$1" "expected: $(od -c "$2" | head -5)" "actual:   $(od -c "$3" 2>&1 | head -5)"
    fi
}
same_text() { # NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1" "expected: $2" "actual:   $3"; fi
}

# The board (booted with custom.cmake's nvram): serial number and MAC address, no board serial
# number, an unrelated parameter, a second MAC parameter after the first.
printf 'HW_VERSION:2\nDEVICE_SERIAL_NUMBER:SN-DEV-0001\nMAC_ADDRESS:00:18:ae:aa:bb:cc\nMAC_ADDRESS_2:00:18:ae:aa:bb:cd\n' \
    > "$work/nvram"
cat /proc/nvram > "$work/proc_nvram" # a /proc file shows no size, so cmp reads a copy
same_bytes "board nvram" "$work/nvram" "$work/proc_nvram"
mkdir -p /tmp/oem

long=$(head -c 600 /dev/zero | tr '\0' 'v')
serial='DEVICE_SERIAL_NUMBER:SN-DEV-0001\n'
mac='MAC_ADDRESS:00:18:ae:aa:bb:cc\n'
# name | input (printf format) | expected copy (printf format)
cases=(
    "unchanged, serial and MAC replaced|MODEL:X\nDEVICE_SERIAL_NUMBER:0000\nMAC_ADDRESS:00:00:00:00:00:00\n|MODEL:X\n${serial}${mac}"
    "longer key counts by prefix|DEVICE_SERIAL_NUMBER_EXTRA:1\nVENDOR:acme\n|${serial}VENDOR:acme\n"
    "shorter key stays|DEVICE_SERIAL:1\nMAC:2\n|DEVICE_SERIAL:1\nMAC:2\n"
    "line without a colon|MAC_ADDRESS\nHELLO\n|${mac}HELLO\n"
    "board serial number the board lacks|BOARD_SERIAL_NUMBER:PKG-1\n|BOARD_SERIAL_NUMBER:PKG-1\n"
    "no final line end|MODEL:X\nVENDOR:acme|MODEL:X\nVENDOR:acme"
    "CR LF lines|MODEL:X\r\nMAC_ADDRESS:1\r\n|MODEL:X\r\n${mac}"
    "long line|NOTE:${long}\nMAC_ADDRESS:1\n|NOTE:${long}\n${mac}"
    "empty file||"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name input expected <<< "$c"
    emu-tool clear loadtools
    printf "$input" > /tmp/oem/manuinfo.txt
    printf "$expected" > "$work/expected"
    printf "$input" > "$work/input"
    out=$("$driver" manuinfo /tmp/oem/manuinfo.txt 2>&1)
    same_text "$name: result" "result 0" "$out"
    same_bytes "$name: adapted copy" "$work/expected" /tmp/oem/manuinfoTmp.txt
    same_text "$name: copy mode" 777 "$(stat -c %a /tmp/oem/manuinfoTmp.txt 2>&1)"
    same_text "$name: loader call" "/tmp/oem/manuinfoTmp.txt ManuInfo" "$(emu-tool calls loadtools)"
    same_bytes "$name: loader received" "$work/expected" "$(emu-tool file loadtools 1 2>&1)"
    same_bytes "$name: package file untouched" "$work/input" /tmp/oem/manuinfo.txt
done

# The loader's failure is the result.
emu-tool clear loadtools
emu-tool fail loadtools 1 7
printf 'MODEL:X\n' > /tmp/oem/manuinfo.txt
same_text "loader failure is the result" "result 7" "$("$driver" manuinfo /tmp/oem/manuinfo.txt 2>/dev/null)"
emu-tool pass loadtools

# No file: nothing is loaded.
emu-tool clear loadtools
rm -f /tmp/oem/manuinfo.txt
same_text "missing file: result" "result 0" "$("$driver" manuinfo /tmp/oem/manuinfo.txt 2>&1)"
same_text "missing file: no loader call" 0 "$(emu-tool count loadtools)"

# A whole OEM archive: manufacturing data adapted, configuration loaded, logo and resources flashed.
emu-tool clear
rm -rf /tmp/oem /tmp/custom.zip /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz
mkdir -p "$work/src/oem"
printf 'MODEL:X\nMAC_ADDRESS:00:00:00:00:00:00\n' > "$work/src/oem/manuinfo.txt"
printf '@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n' > "$work/src/oem/cfginfo.txt"
printf 'logo' > "$work/src/oem/bootlogo_non.gz"
printf 'resources' > "$work/src/oem/res.zip"
(cd "$work/src" && zip -qr /tmp/custom.zip oem)
same_text "archive: result" "result 0" "$("$driver" oem /tmp/custom.zip 2>&1 | tail -1)"
same_text "archive: loader calls" "/tmp/oem/manuinfoTmp.txt ManuInfo
/tmp/oem/cfginfo.txt CfgInfo" "$(emu-tool calls loadtools)"
printf "MODEL:X\n${mac}" > "$work/expected"
same_bytes "archive: adapted manufacturing data loaded" "$work/expected" "$(emu-tool file loadtools 1 2>&1)"
same_text "archive: flash_tool calls" "w /tmp/bootlogo_non.gz
w /tmp/res_compress.tar.gz" "$(emu-tool calls flash_tool)"
same_text "archive: resources packed under their plain name" "res.zip" \
    "$(tar tzf "$(emu-tool file flash_tool 2 2>&1)" 2>&1)"

# The language setting of the board's capability file reaches loadtools; the file lives only meanwhile.
emu-tool clear
printf '<?xml version="1.0"?>\n<DevCap><ACustomCfg SupportLanguage="3"/><CurLanguage>1</CurLanguage></DevCap>\n' \
    > "$work/devcap.xml"
emu-board devcap "$work/devcap.xml"
same_text "language: result" "result 0" "$("$driver" language 2>/dev/null | tail -1)"
same_text "language: loader call" "/tmp/cfginfo.txt CfgInfo" "$(emu-tool calls loadtools)"
printf '@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n' > "$work/expected"
same_bytes "language: loader received" "$work/expected" "$(emu-tool file loadtools 1 2>&1)"
same_text "language: file removed" absent "$([ -e /tmp/cfginfo.txt ] && echo present || echo absent)"

rm -rf "$work"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
