#!/bin/bash
# Customization data in the emulated recorder: the package's manuinfo.txt adapted with the board's
# own serial number and MAC address from /proc/nvram and what loadtools received, one OEM archive
# applied end to end, and the language setting of the board's capability file.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

probe=${CUSTOM_PROBE:?CUSTOM_PROBE names the customization probe}
work=$(t_tmpdir)

# The board (booted with custom.cmake's nvram): serial number and MAC address, no board serial
# number, an unrelated parameter, a second MAC parameter after the first.
t_case "the board's parameters"
printf 'HW_VERSION:2\nDEVICE_SERIAL_NUMBER:SN-DEV-0001\nMAC_ADDRESS:00:18:ae:aa:bb:cc\nMAC_ADDRESS_2:00:18:ae:aa:bb:cd\n' \
    > "$work/nvram"
cat /proc/nvram > "$work/proc_nvram" # a /proc file shows no size: compare a copy
t_cmp "$work/nvram" "$work/proc_nvram"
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
    t_case "manufacturing info: $name"
    emu-tool clear loadtools
    printf "$input" > /tmp/oem/manuinfo.txt
    printf "$input" > "$work/input"
    printf "$expected" > "$work/expected"
    t_run "$probe" manuinfo /tmp/oem/manuinfo.txt
    t_eq "result 0" "$t_out" "result"
    t_cmp "$work/expected" /tmp/oem/manuinfoTmp.txt
    t_eq "root 600" "$(stat -c "%U %a" /tmp/oem/manuinfoTmp.txt)" "owner and mode of the copy"
    t_eq "/tmp/oem/manuinfoTmp.txt ManuInfo" "$(emu-tool calls loadtools)" "loadtools calls"
    t_cmp "$work/expected" "$(emu-tool file loadtools 1)"
    t_cmp "$work/input" /tmp/oem/manuinfo.txt
done

t_case "manufacturing info: the loader's failure is the result"
emu-tool clear loadtools
emu-tool fail loadtools 1 7
printf 'MODEL:X\n' > /tmp/oem/manuinfo.txt
t_run "$probe" manuinfo /tmp/oem/manuinfo.txt
t_eq "result 7" "$t_out" "result"
emu-tool pass loadtools

t_case "manufacturing info: no file, nothing loaded"
emu-tool clear loadtools
rm -f /tmp/oem/manuinfo.txt
t_run "$probe" manuinfo /tmp/oem/manuinfo.txt
t_eq "result 0" "$t_out" "result"
t_eq 0 "$(emu-tool count loadtools)" "loadtools calls"

t_case "OEM archive: manufacturing data adapted, configuration loaded, logo and resources flashed"
emu-tool clear
rm -rf /tmp/oem /tmp/custom.zip /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz
# The installation puts the archive in the run's private directory; its items land beside it.
priv=$(mktemp -d /tmp/update.XXXXXX)
mkdir -p "$work/src/oem"
printf 'MODEL:X\nMAC_ADDRESS:00:00:00:00:00:00\n' > "$work/src/oem/manuinfo.txt"
printf '@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n' > "$work/src/oem/cfginfo.txt"
printf 'logo' > "$work/src/oem/bootlogo_non.gz"
printf 'resources' > "$work/src/oem/res.zip"
(cd "$work/src" && zip -qr "$priv/custom.zip" oem)
t_run "$probe" oem "$priv/custom.zip"
t_contains "$t_out" "result 0" "output"
t_eq "$priv/oem/manuinfoTmp.txt ManuInfo
$priv/oem/cfginfo.txt CfgInfo" "$(emu-tool calls loadtools)" "loadtools calls"
t_false test -e /tmp/oem
printf "MODEL:X\n${mac}" > "$work/expected"
t_cmp "$work/expected" "$(emu-tool file loadtools 1)"
t_eq "w /tmp/bootlogo_non.gz
w /tmp/res_compress.tar.gz" "$(emu-tool calls flash_tool)" "flash_tool calls"
t_eq "res.zip" "$(tar tzf "$(emu-tool file flash_tool 2)")" "resource pack"

t_case "language setting of the capability file reaches loadtools"
emu-tool clear
printf '<?xml version="1.0"?>\n<DevCap><ACustomCfg SupportLanguage="3"/><CurLanguage>1</CurLanguage></DevCap>\n' \
    > "$work/devcap.xml"
emu-board devcap "$work/devcap.xml"
t_run "$probe" language
t_contains "$t_out" "result 0" "output"
t_eq "/tmp/cfginfo.txt CfgInfo" "$(emu-tool calls loadtools)" "loadtools calls"
printf '@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n' > "$work/expected"
t_cmp "$work/expected" "$(emu-tool file loadtools 1)"
t_false test -e /tmp/cfginfo.txt

t_done
