#!/usr/bin/env bash
# fwpkg's signing keys as a release process keeps them: an encrypted PEM key and its
# pass-phrase source, a key in a PKCS#11 token (SoftHSM, a token of the test's own), and
# two-step signing by an external signer. Every refusal says why, leaves the package as it
# was and never shows the secret; a key is never asked for on a terminal.
# Usage: fwpkg_keys.sh FWPKG with-tokens|without-tokens (a build without token support says so)
set -euo pipefail
fwpkg=$1
tokens=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in openssl softhsm2-util pkcs11-tool script xxd; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-host.sh installs it)"
done

head -c 70001 /dev/urandom >uImage
"$fwpkg" create -o P.bin --pub R6110P02 --compat HXR510-04M --component uImage=uImage >/dev/null
cp P.bin unsigned.bin

# expect_refusal NAME MESSAGE SECRET COMMAND...: exit status 2, MESSAGE on standard error, the
# package untouched and SECRET (when given) in none of the output.
expect_refusal() {
  local name=$1 message=$2 secret=$3 rc=0
  shift 3
  cp unsigned.bin P.bin
  "$@" >out.txt 2>err.txt || rc=$?
  [ "$rc" -eq 2 ] || fail "$name: exit status $rc, not 2 ($(cat out.txt err.txt))"
  grep -qF -- "$message" err.txt || fail "$name: no '$message' in: $(cat err.txt)"
  cmp -s P.bin unsigned.bin || fail "$name: the package was changed"
  if [ -n "$secret" ] && grep -qF -- "$secret" out.txt err.txt; then fail "$name: the secret is shown"; fi
}
# signed_by NAME PUB: the package verifies with PUB.
signed_by() {
  "$fwpkg" verify --pubkey "$2" P.bin >out.txt || fail "$1: verify: $(cat out.txt)"
  grep -q "^signature ok: key $(basename "$2") " out.txt || fail "$1: $(cat out.txt)"
}

echo "== pass-phrase sources of an encrypted key"
printf 'correct horse 7\n' >pass.txt
printf 'wrong horse 8\n' >wrong.txt
: >empty.txt
export RELEASE_PASS='correct horse 7' WRONG_PASS='wrong horse 8'
unset NO_SUCH_PASS || true
"$fwpkg" keygen --key enc.key --pubkey enc.pub --key-pass file:pass.txt >/dev/null
head -1 enc.key | grep -qx -- '-----BEGIN ENCRYPTED PRIVATE KEY-----' || fail "keygen --key-pass wrote no encrypted key"
# The form openssl reads with the same pass-phrase, the same key pair.
openssl pkey -in enc.key -passin file:pass.txt -pubout | cmp -s - enc.pub || fail "openssl does not read enc.key"
expect_refusal "keygen, pass-phrase source missing" "the environment variable NO_SUCH_PASS is not set" "" \
  "$fwpkg" keygen --key new.key --pubkey new.pub --key-pass env:NO_SUCH_PASS
[ ! -e new.key ] && [ ! -e new.pub ] || fail "keygen left a key behind after its refusal"

while IFS='|' read -r name pass message; do
  [ -n "$name" ] || continue
  args=()
  [ "$pass" = "-" ] || args=(--key-pass "$pass")
  expect_refusal "$name" "$message" "horse" "$fwpkg" sign --key enc.key "${args[@]}" P.bin
done <<'CASES'
no pass-phrase given|-|enc.key is encrypted: give its pass-phrase with --key-pass file:FILE or --key-pass env:VAR
file missing|file:no-such-file|--key-pass file:no-such-file: cannot read no-such-file: No such file or directory
file empty|file:empty.txt|empty.txt holds no pass-phrase
variable not set|env:NO_SUCH_PASS|the environment variable NO_SUCH_PASS is not set
wrong pass-phrase in a file|file:wrong.txt|the pass-phrase from --key-pass file:wrong.txt does not decrypt enc.key
wrong pass-phrase in a variable|env:WRONG_PASS|the pass-phrase from --key-pass env:WRONG_PASS does not decrypt enc.key
pass-phrase on the command line|pass:correct horse 7|would show the secret
the pass-phrase itself as the source|correct horse 7|--key-pass: unknown source (file:FILE or env:VAR
CASES

# On a terminal too fwpkg asks nothing: it says what is missing and ends.
timeout 60 script -qec "$fwpkg sign --key enc.key P.bin" /dev/null </dev/null >tty.txt 2>&1 || true
grep -q "enc.key is encrypted: give its pass-phrase" tty.txt || fail "on a terminal: $(cat tty.txt)"
if grep -qi "pass phrase:" tty.txt; then fail "fwpkg asked for the pass-phrase on the terminal: $(cat tty.txt)"; fi
cmp -s P.bin unsigned.bin || fail "the package was changed on the terminal"

for source in file:pass.txt env:RELEASE_PASS; do
  cp unsigned.bin P.bin
  "$fwpkg" sign --key enc.key --key-pass "$source" P.bin >out.txt 2>&1 || fail "sign --key-pass $source: $(cat out.txt)"
  if grep -qF horse out.txt; then fail "sign --key-pass $source shows the pass-phrase"; fi
  signed_by "sign --key-pass $source" enc.pub
done
# A key openssl encrypted (AES-256, its own defaults), and a plain key beside a --key-pass.
openssl genpkey -algorithm ed25519 -aes256 -pass env:RELEASE_PASS -out ossl.key 2>/dev/null
openssl pkey -in ossl.key -passin env:RELEASE_PASS -pubout -out ossl.pub
cp unsigned.bin P.bin
"$fwpkg" sign --key ossl.key --key-pass env:RELEASE_PASS P.bin >/dev/null
signed_by "openssl's encrypted key" ossl.pub
"$fwpkg" keygen --key plain.key --pubkey plain.pub >/dev/null
cp unsigned.bin P.bin
"$fwpkg" sign --key plain.key --key-pass file:pass.txt P.bin >/dev/null
signed_by "a plain key with --key-pass" plain.pub

echo "== two-step signing by an external signer"
"$fwpkg" keygen --key ext.key --pubkey ext.pub >/dev/null
cp unsigned.bin P.bin
hex=$("$fwpkg" digest --pubkey ext.pub P.bin)
[[ $hex =~ ^[0-9a-f]{176}$ ]] || fail "digest printed: $hex"
"$fwpkg" digest --pubkey ext.pub -o tbs.bin P.bin >/dev/null
[ "$(xxd -p -c 256 tbs.bin)" = "$hex" ] || fail "digest -o wrote other bytes than it prints"
cmp -s P.bin unsigned.bin || fail "digest changed the package"
# The signer: openssl with the private key, as a signing service would do elsewhere.
openssl pkeyutl -sign -rawin -inkey ext.key -in tbs.bin -out ext.sig
"$fwpkg" sign --signature ext.sig --pubkey ext.pub P.bin >out.txt || fail "sign --signature: $(cat out.txt)"
signed_by "sign --signature" ext.pub
# The same bytes as signing with the key itself (Ed25519 signatures are deterministic).
cp unsigned.bin direct.bin
"$fwpkg" sign --key ext.key direct.bin >/dev/null
cmp -s P.bin direct.bin || fail "the two-step package differs from the one signed with the key"
# What is to be signed leaves a signature the package has out: re-signing takes the same digest.
[ "$("$fwpkg" digest --pubkey ext.pub P.bin)" = "$hex" ] || fail "the digest of the signed package differs"
xxd -p ext.sig >ext.hex
"$fwpkg" sign --signature ext.hex --pubkey ext.pub P.bin >/dev/null || fail "a signature as hex digits"
signed_by "a signature as hex digits" ext.pub
cmp -s P.bin direct.bin || fail "re-signing with the same signature changed the package"

"$fwpkg" create -o other.bin --pub R6110P03 --compat HXR510-04M --component uImage=uImage >/dev/null
head -c 63 ext.sig >short.sig
"$fwpkg" keygen --key wrong.key --pubkey wrong.pub >/dev/null
expect_refusal "signature of another key" "ext.sig is not a signature by wrong.pub" "" \
  "$fwpkg" sign --signature ext.sig --pubkey wrong.pub P.bin
expect_refusal "a cut signature" "short.sig holds no Ed25519 signature (64 bytes, or 128 hex digits)" "" \
  "$fwpkg" sign --signature short.sig --pubkey ext.pub P.bin
# The package changed between digest and signature: the same head, another image.
cp uImage uImage.new
printf 'x' | dd of=uImage.new bs=1 seek=3000 conv=notrunc status=none
"$fwpkg" create -o unsigned.bin --pub R6110P02 --compat HXR510-04M --component uImage=uImage.new >/dev/null
expect_refusal "a package changed after its digest" "ext.sig is not a signature by ext.pub" "" \
  "$fwpkg" sign --signature ext.sig --pubkey ext.pub P.bin
cp other.bin unsigned.bin
expect_refusal "another package" "ext.sig is not a signature by ext.pub" "" \
  "$fwpkg" sign --signature ext.sig --pubkey ext.pub P.bin
expect_refusal "--signature with --key" "--signature SIG takes one --pubkey PUB and no --key" "" \
  "$fwpkg" sign --signature ext.sig --pubkey ext.pub --key ext.key P.bin
expect_refusal "digest without a key" "digest: needs one --pubkey PUB" "" "$fwpkg" digest P.bin

if [ "$tokens" = without-tokens ]; then
  expect_refusal "a token key without token support" "this fwpkg was built without PKCS#11 support" "" \
    "$fwpkg" sign --key "pkcs11:token=release;object=relkey" P.bin
  echo "ok (without tokens)"
  exit 0
fi
echo "== a key in a PKCS#11 token (SoftHSM)"
module=""
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
  [ -f "$m" ] && module=$m && break
done
[ -n "$module" ] || fail "no SoftHSM module (package softhsm2)"
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
# SoftHSM's own leak in C_SignInit (an ASN.1 string of its EdDSA key) is not fwpkg's: under the
# leak checker of a sanitizer build it is suppressed by the module's name, which a full unwind
# of the allocations reaches.
printf 'leak:libsofthsm2.so\n' >lsan.supp
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
softhsm2-util --init-token --free --label release --pin 4711 --so-pin 123456 >/dev/null
p11() { pkcs11-tool --module "$module" --token-label release --login --pin 4711 "$@"; }
p11 --keypairgen --key-type EC:edwards25519 --label relkey --id 01 >/dev/null 2>&1
p11 --keypairgen --key-type EC:prime256v1 --label eckey --id 02 >/dev/null 2>&1
# The token's public key as a PEM file for the recorders, from the point the token holds.
point=$(p11 --list-objects --type pubkey 2>/dev/null | sed -n 's/^ *EC_POINT: *0420\([0-9a-f]\{64\}\)$/\1/p')
[ ${#point} -eq 64 ] || fail "no Ed25519 public key in the token: $point"
{ printf '302a300506032b6570032100'; echo "$point"; } | xxd -r -p | openssl pkey -pubin -inform DER -out token.pub
printf '4711\n' >pin.txt
printf '1111\n' >badpin.txt
uri="pkcs11:token=release;object=relkey"

cp unsigned.bin P.bin
"$fwpkg" sign --key "$uri?module-path=$module" --key-pass file:pin.txt P.bin >out.txt 2>&1 ||
  fail "sign with the token's key: $(cat out.txt)"
grep -q "^signed P.bin with $uri: key fingerprint " out.txt || fail "sign with the token's key: $(cat out.txt)"
if grep -q 4711 out.txt; then fail "sign shows the PIN"; fi
signed_by "the token's key" token.pub
# The module from PKCS11_MODULE_PATH, the PIN from the URI's pin-source; the key by its ID.
cp unsigned.bin P.bin
PKCS11_MODULE_PATH=$module "$fwpkg" sign --key "pkcs11:token=release;id=%01?pin-source=file:$work/pin.txt" P.bin \
  >out.txt 2>&1 || fail "sign with the module from PKCS11_MODULE_PATH: $(cat out.txt)"
signed_by "the token's key by its ID" token.pub
# The token as the external signer of two-step signing: the same package as fwpkg's own.
cp P.bin token-signed.bin
cp unsigned.bin P.bin
"$fwpkg" digest --pubkey token.pub -o tbs.bin P.bin >/dev/null
p11 --sign --mechanism EDDSA --id 01 -i tbs.bin -o token.sig >/dev/null 2>&1
"$fwpkg" sign --signature token.sig --pubkey token.pub P.bin >/dev/null || fail "sign with the token's signature"
signed_by "the token as external signer" token.pub
cmp -s P.bin token-signed.bin || fail "the token's two-step package differs from fwpkg's own signing with it"
export PKCS11_MODULE_PATH=$module
while IFS='|' read -r name key pass message; do
  [ -n "$name" ] || continue
  args=()
  [ "$pass" = "-" ] || args=(--key-pass "$pass")
  expect_refusal "token: $name" "$message" "4711" "$fwpkg" sign --key "$key" "${args[@]}" P.bin
done <<CASES
no PIN given|$uri|-|token release needs its PIN: give it with --key-pass
wrong PIN|$uri|file:badpin.txt|the PIN from --key-pass file:badpin.txt is wrong for token release
not an EdDSA key|pkcs11:token=release;object=eckey|file:pin.txt|in token release is not an EdDSA key
no such key|pkcs11:token=release;object=nokey|file:pin.txt|token release holds no private key that matches
no such token|pkcs11:token=elsewhere;object=relkey|file:pin.txt|no token of $module matches
no such token, the PIN in the URI|pkcs11:token=elsewhere;object=relkey?pin-value=4711|-|no token of $module matches pkcs11:token=elsewhere;object=relkey
no such key, the PIN in the URI|pkcs11:token=release;object=nokey?pin-value=4711|-|holds no private key that matches pkcs11:token=release;object=nokey
public key asked for|pkcs11:token=release;object=relkey;type=public|file:pin.txt|signing needs the private key
unknown attribute|pkcs11:token=release;colour=red|file:pin.txt|attribute colour is not one fwpkg knows
no such module|$uri?module-path=$work/none.so|file:pin.txt|cannot load the PKCS#11 module $work/none.so
CASES
echo "ok"
