#!/bin/bash
# Every command of the package tool's README runs as written, and prints what the README
# shows: the worked example's commands one by one (its first check, its refusal of a 9 MiB
# kernel and its map print the README's text blocks), the examples (with the exit status a
# "# exit N" comment gives them), each command again with its options in the other order and
# as --opt=value (same output, same files), each command's --help naming the options the
# README gives it, a table of abbreviated options (a unique one is its option, an ambiguous
# one an error naming the candidates), every JSON output validated against
# tools/fwpkg/schema, and the JSON of list, map, check and diff checked field by field
# against the text output, with packages whose head is not UTF-8, cut short, for another
# board, and two packages compared (fwpkg_json_check.py).
# The worked example's last step, on the emulated recorder, is the device test
# device.fwpkg_readme.
# Usage: fwpkg_readme.sh README FWPKG
set -uo pipefail
readme=${1:?README} fwpkg=${2:?FWPKG}
schemas=$(dirname "$readme")/schema
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/ex"
ln -s "$fwpkg" "$work/bin/fwpkg"
export PATH="$work/bin:$PATH"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
die() { echo "FAIL: $*"; exit 1; }

# block SECTION KIND N: the N-th fenced block of that kind in the section whose heading starts so.
block() {
    awk -v head="$1" -v kind="$2" -v n="$3" '
        index($0, head) == 1 { on = 1; next }
        on && /^## / { exit }
        on && !inside && $0 == "```" kind { count++; if (count == n) { inside = 1; next } }
        inside && $0 == "```" { exit }
        inside { print }' "$readme"
}
# The commands of a shell block, continuation lines joined, comments and blank lines left out.
commands_of() {
    awk '{ line = line $0; if (sub(/\\$/, "", line)) next; if (line !~ /^[[:space:]]*(#|$)/) print line; line = "" }'
}

# reorder COMMAND-LINE: the same command with its operands first and its options after
# them, in reverse order, each as --opt=value (a flag as itself).
reorder() {
    local -a words=() opts=() operands=()
    eval "words=($1)"
    local i=2 w
    while [ $i -lt ${#words[@]} ]; do
        w=${words[$i]}
        case $w in
            --all|--json|--no-crc-sum|--any-board|--help|--version|--*=*) opts=("$w" "${opts[@]}") ;;
            -o) opts=("--output=${words[$((i + 1))]}" "${opts[@]}"); i=$((i + 1)) ;;
            --*) opts=("$w=${words[$((i + 1))]}" "${opts[@]}"); i=$((i + 1)) ;;
            *) operands+=("$w") ;;
        esac
        i=$((i + 1))
    done
    printf '%q ' "${words[0]}" "${words[1]}" "${operands[@]}" "${opts[@]}"
}

# run_both COMMAND-LINE: runs it as written, then reordered; both must give the same status,
# output and files. Fingerprints of a new key pair differ by nature, nothing else.
n_cmds=0 n_json=0
# A second argument is the exit status the README gives the command ("# exit N").
run_both() {
    local cmd=$1 re out1 out2 st1 st2 files=() f
    re=$(reorder "$cmd")
    local -a words=()
    eval "words=($cmd)"
    local sub=${words[1]}
    # What the command writes, kept aside from the first run.
    case $sub in
        create) for ((i = 2; i < ${#words[@]}; i++)); do [ "${words[$i]}" = -o ] && files+=("${words[$((i + 1))]}"); done ;;
        extract) files+=("${words[4]}") ;;
        sign) files+=("${words[${#words[@]} - 1]}"); cp "${files[0]}" "${files[0]}.unsigned" ;;
        keygen) for ((i = 2; i < ${#words[@]}; i++)); do
                    case ${words[$i]} in --key|--pubkey) files+=("${words[$((i + 1))]}") ;; esac
                done ;;
    esac
    out1=$(eval "$cmd" 2>&1); st1=$?
    [ "$st1" = "${2:-0}" ] || fail "exit status $st1 (not ${2:-0}): $cmd: $out1"
    if [[ " ${words[*]} " == *" --json "* ]]; then
        python3 "$here/fwpkg_schema.py" "$schemas" "$sub" <<< "$out1" || fail "JSON of $cmd not as its schema says"
        n_json=$((n_json + 1))
    fi
    [[ $sub == keygen ]] && out1=$(sed 's/fingerprint [0-9a-f]*/fingerprint FP/' <<< "$out1")
    for f in "${files[@]}"; do cp -p "$f" "$f.first"; done
    if [ "$sub" = sign ]; then cp "${files[0]}.unsigned" "${files[0]}"; fi
    if [ "$sub" = keygen ]; then rm -f "${files[@]}"; fi
    out2=$(eval "$re" 2>&1); st2=$?
    [[ $sub == keygen ]] && out2=$(sed 's/fingerprint [0-9a-f]*/fingerprint FP/' <<< "$out2")
    [ "$st2" = "$st1" ] || fail "reordered, exit status $st2 (not $st1): $re"
    [ "$out2" = "$out1" ] || fail "reordered, other output: $re"$'\n'"$(diff <(echo "$out1") <(echo "$out2") | head -20)"
    for f in "${files[@]}"; do
        [ "$sub" = keygen ] || cmp -s "$f" "$f.first" || fail "reordered, other $f: $re"
        rm -f "$f.first" "$f.unsigned"
    done
    n_cmds=$((n_cmds + 1))
    printf '%s\n' "$out1" >> "$work/outputs"
}

cd "$work/ex" || exit 1
# ---- the worked example (the checkout's preamble and the emulated recorder aside) ----
example="## Worked example"
script=$(block "$example" sh 2)
[ -n "$script" ] || die "no shell block after the worked example's preamble"
while IFS= read -r cmd; do
    if [[ $cmd == fwpkg\ * ]]; then
        run_both "$cmd"
    else
        eval "$cmd" || fail "the example's command: $cmd"
    fi
done < <(commands_of <<< "$script")
echo "the worked example ran: $n_cmds fwpkg commands, each in both orders"

command_of() { commands_of <<< "$script" | grep -m1 "^$1"; }
check=$(command_of "fwpkg check --family 8 --board HXR510-04M --version-file recorder.version Program.bin")
create=$(command_of "fwpkg create")
map=$(command_of "fwpkg map --family 8 Program.bin")
[ -n "$check" ] && [ -n "$create" ] && [ -n "$map" ] || die "no create, first check and map of the package in the example"
rm -f Program.bin
eval "$create" > /dev/null || die "create again"
out=$(eval "$check"); st=$?
[ "$st" = 0 ] || fail "the first check exits $st"
diff <(block "$example" text 1) <(printf '%s\n' "$out") || fail "the first check prints other lines than the README shows"
out=$(eval "$map")
diff <(block "$example" text 3) <(printf '%s\n' "$out") || fail "the map prints other lines than the README shows"

head -c $((9 << 20)) /dev/urandom > uImage
[[ $create == *"--component uImage=uImage"* ]] || die "the example's create has no --component uImage=uImage"
eval "$create" >/dev/null 2>&1 && fail "the example's create takes a 9 MiB kernel by name"
eval "${create/--component uImage=uImage/--image 3=uImage}" >/dev/null || fail "the create with --image 3=uImage"
out=$(eval "$check"); st=$?
[ "$st" = 255 ] || fail "the check of a 9 MiB kernel exits $st"
want=$(block "$example" text 2)
diff <(printf '%s\n' "$want") <(tail -n "$(wc -l <<< "$want")" <<< "$out") ||
    fail "the refusal prints other lines than the README shows"
echo "the first check, the refusal and the map print what the README shows"

# ---- the examples, with stand-ins of the files they name ----
mkdir "$work/examples" && cd "$work/examples" || exit 1
head -c 3000 /dev/urandom > u-boot.bin
head -c 70001 /dev/urandom > uImage
head -c 150000 /dev/urandom > program.img
head -c 777 /dev/urandom > busybox
head -c 60000 /dev/urandom > uImage.slave
before=$n_cmds
while IFS= read -r cmd; do
    want=0
    if [[ $cmd == *" ##exit="* ]]; then want=${cmd##*##exit=} cmd=${cmd% ##exit=*}; fi
    if [[ $cmd == fwpkg\ * && $cmd != *"&&"* ]]; then
        run_both "$cmd" "$want"
    else
        eval "$cmd" > /dev/null 2>&1 || fail "the example: $cmd"
    fi
done < <(block "## Examples" sh 1 | sed -E 's/[[:space:]]*# exit ([0-9]+).*$/ ##exit=\1/; s/[[:space:]]*# .*$//' |
         commands_of)
echo "the examples ran: $((n_cmds - before)) fwpkg commands, each in both orders"
[ "$n_json" -gt 0 ] || fail "no JSON output of the README's commands was validated"
echo "the JSON of $n_json of the README's commands is valid against tools/fwpkg/schema"

# ---- each command's --help names the options the README gives it ----
for sub in create list map check verify diff extract keygen sign digest; do
    help=$(fwpkg "$sub" --help); st=$?
    [ "$st" = 0 ] || fail "fwpkg $sub --help exits $st"
    [[ $help == "usage: fwpkg $sub"* ]] || fail "fwpkg $sub --help: $(head -1 <<< "$help")"
    # The options of the command's line in the README's synopsis, and of its table.
    opts=$(block "## Commands" "" 1 | awk -v sub_="fwpkg $sub" '
            index($0, sub_) == 1 { on = 1 } on && index($0, "fwpkg ") == 1 && index($0, sub_) != 1 { on = 0 }
            on' | grep -o -- '--[a-z-]*' | sort -u)
    opts+=$'\n'$(awk -v h="### $sub" '$0 == h { on = 1; next } on && /^##/ { exit } on' "$readme" |
                 grep -o -- '^| `--[a-z-]*' | sed 's/^| `//' | sort -u)
    for o in $opts; do
        grep -q -- "$o" <<< "$help" || fail "fwpkg $sub --help does not name $o"
    done
done
[ "$(fwpkg --version)" = "$(fwpkg list --version)" ] || fail "fwpkg --version and fwpkg list --version differ"
echo "every command's --help names its options"

# ---- long options by abbreviation: a unique one is the option, an ambiguous one an error ----
# Each row: the command with an abbreviation, then the same with the option's full name, or
# "!" and the error naming the candidates (exit 2, nothing written).
cd "$work/examples" || exit 1
abbreviations=(
    "create -o a.bin --comp uImage=uImage --compat HXR510-04M|!option --comp is ambiguous: --compat, --component"
    "create -o a.bin --co 3 --image 3=uImage|!option --co is ambiguous: --compat, --count, --component"
    "create -o a.bin --h x --compat X --image 3=uImage|!option --h is ambiguous: --head, --help"
    "check --v recorder.version Program.bin|!option --v is ambiguous: --version-file, --version"
    "create -o a.bin --fam 3 --compat X --compo uImage=uImage|create -o a.bin --family 3 --compat X --component uImage=uImage"
    "create -o a.bin --p B3601P06 --compa X --image 3=uImage|create -o a.bin --pub B3601P06 --compat X --image 3=uImage"
    "create -o a.bin --compat X --image 3=uImage --cou=5 --no|create -o a.bin --compat X --image 3=uImage --count=5 --no-crc-sum"
    "list --fam=3 --a --j Program.bin|list --family=3 --all --json Program.bin"
    "check --boa HXR510-04M --version-f recorder.version --uboot 1 Program.bin|check --board HXR510-04M --version-file recorder.version --uboot-version 1 Program.bin"
    "verify --pub release.pub --key-d keys Program.bin|verify --pubkey release.pub --key-dir keys Program.bin"
    "list --json=yes Program.bin|!list: option --json takes no value"
)
echo V1.0.0 > recorder.version
for row in "${abbreviations[@]}"; do
    short=${row%%|*} full=${row#*|}
    rm -f a.bin
    out1=$(eval "fwpkg $short" 2>&1); st1=$?
    if [[ $full == '!'* ]]; then
        [ "$st1" = 2 ] || fail "fwpkg $short: exit status $st1, not 2"
        [[ $out1 == *"${full#!}"* ]] || fail "fwpkg $short: $out1"
        [ -e a.bin ] && fail "fwpkg $short wrote a.bin"
        continue
    fi
    [ -e a.bin ] && mv a.bin a.bin.short
    out2=$(eval "fwpkg $full" 2>&1); st2=$?
    [ "$st1" = "$st2" ] && [ "$out1" = "$out2" ] ||
        fail "fwpkg $short (status $st1) is not fwpkg $full (status $st2): $(diff <(echo "$out1") <(echo "$out2") | head)"
    if [ -e a.bin.short ]; then cmp -s a.bin a.bin.short || fail "fwpkg $short wrote another package"; fi
    rm -f a.bin a.bin.short
done
echo "abbreviations: unique ones are their option, ambiguous ones name their candidates"

# ---- JSON, field by field against the text ----
cd "$work/ex" || exit 1
head -c 3400000 /dev/urandom > uImage
eval "$create" > /dev/null || fail "create for JSON"
fwpkg sign --key release.key Program.bin > /dev/null || fail "sign for JSON"
python3 "$here/fwpkg_json_check.py" "$fwpkg" "$work/ex" "$schemas" || fail "the JSON output"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "PASS"
