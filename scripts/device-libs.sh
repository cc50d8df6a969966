#!/usr/bin/env bash
# Builds the static libraries of the self-contained device executable: OpenSSL (libssl,
# libcrypto) and a small libcurl (HTTP and HTTPS only, OpenSSL, zlib), both from Debian's
# source packages, cross-compiled for the recorder's 32-bit ARM processor.
#
#   device-libs.sh OUTDIR TOOLCHAIN_FILE
#
# OUTDIR/src keeps the downloaded source packages, OUTDIR/prefix receives headers, archives
# and curl's CMake package files. A second run with nothing changed returns at once. Needs
# deb-src entries for apt-get source (scripts/setup-host.sh adds them) and the cross toolchain.
set -euo pipefail

out=${1:?usage: device-libs.sh OUTDIR TOOLCHAIN_FILE}
toolchain=${2:?usage: device-libs.sh OUTDIR TOOLCHAIN_FILE}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
triplet=arm-linux-gnueabihf
jobs=${UPDATE_JOBS:-$(nproc)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
toolchain=$(readlink -f "$toolchain")
src=$out/src
prefix=$out/prefix
log=$out/build.log

# Run from a first CMake configure, the environment names CMake's compilers (CC, CXX): the
# libraries choose their own, from the toolchain triplet.
unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

say() { printf 'device-libs: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# Both libraries build with the same large-file and 64-bit time settings as the program, so
# that no off_t or time_t changes its size between them.
common_flags="-Os -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
# What OpenSSL leaves out: protocols and algorithms that an HTTPS client of today and the
# package signatures (Ed25519) do not use.
openssl_options=(no-shared no-module no-legacy no-engine no-dso no-async no-comp no-dtls no-srp
                 no-psk no-ssl3 no-tls1 no-tls1_1 no-idea no-camellia no-seed no-md4 no-mdc2
                 no-rmd160 no-whirlpool no-rc2 no-rc4 no-rc5 no-cast no-bf no-des no-ec2m no-sm2
                 no-sm3 no-sm4 no-aria no-blake2 no-siphash no-cms no-ts no-srtp no-ct no-ocsp
                 no-ui-console no-gost no-scrypt no-ocb no-dsa no-nextprotoneg no-tests no-sctp
                 no-filenames)
# curl: HTTP and HTTPS (redirects, resume, basic and digest authentication, proxies) and FTP,
# the package fetch whose password must stay out of every command line.
curl_options=(-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
              -DCURL_ENABLE_EXPORT_TARGET=ON -DHTTP_ONLY=OFF -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON
              -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF
              -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF
              -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_GOPHER=ON
              -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON
              -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON
              -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON
              -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_COOKIES=ON
              -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NTLM=ON
              -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON
              -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=ON -DPICKY_COMPILER=OFF
              # Debian's own libcurl looks here; the device keeps its CA certificates there too.
              -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs)

# The recipe decides the result: a change of this script or of the toolchain file rebuilds.
recipe=$( (cat "${BASH_SOURCE[0]}" "$toolchain"; "$triplet-gcc" --version | head -n1) | sha256sum | cut -c1-16)
stamp=$prefix/.recipe
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] &&
   [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/lib/libcrypto.a" ]; then
    exit 0
fi

command -v "$triplet-gcc" >/dev/null || die "no cross compiler $triplet-gcc; run scripts/setup-host.sh"
command -v dpkg-source >/dev/null || die "dpkg-source missing (dpkg-dev); run scripts/setup-host.sh"

# fetch PACKAGE: the newest source version the archive serves (a mirror may lack the newest
# one's files), unpacked with Debian's patches into $src/PACKAGE; prints the version.
fetch() {
    local pkg=$1 dl=$src/dl/$1 v dsc=""
    mkdir -p "$dl"
    dsc=$(find "$dl" -maxdepth 1 -name "${pkg}_*.dsc" | sort -V | tail -n1)
    if [ -z "$dsc" ]; then
        local versions
        versions=$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vr | uniq)
        [ -n "$versions" ] || die "no source package $pkg known to apt (deb-src missing? run scripts/setup-host.sh)"
        for v in $versions; do
            if (cd "$dl" && apt-get source --download-only -qq "$pkg=$v" >>"$log" 2>&1); then
                dsc=$(find "$dl" -maxdepth 1 -name "${pkg}_*.dsc" | sort -V | tail -n1)
                [ -n "$dsc" ] && break
            fi
            say "source $pkg $v not served; trying an older one"
            find "$dl" -maxdepth 1 -type f -delete
        done
        [ -n "$dsc" ] || die "cannot fetch the source of $pkg (see $log)"
    fi
    v=$(sed -n 's/^Version: //p' "$dsc" | head -n1)
    if [ ! -f "$src/$pkg/.version" ] || [ "$(cat "$src/$pkg/.version")" != "$v" ]; then
        rm -rf "${src:?}/$pkg"
        dpkg-source --no-check -x "$dsc" "$src/$pkg" >>"$log" 2>&1 || die "cannot unpack $dsc (see $log)"
        printf '%s\n' "$v" > "$src/$pkg/.version"
    fi
    printf '%s\n' "$v"
}

: > "$log"
say "fetching the sources of openssl and curl"
openssl_version=$(fetch openssl)
curl_version=$(fetch curl)

rm -rf "$prefix" "$out/work"
mkdir -p "$prefix" "$out/work"

# phase WHAT COMMAND...: the command's output into the log; a line when it starts and each
# minute it runs (the two builds take minutes on a busy machine).
phase() {
    local what=$1 t0=$SECONDS rc ticker
    shift
    say "$what"
    (
        trap 'kill "$pause" 2>/dev/null; exit 0' TERM
        while :; do
            sleep 60 &
            pause=$!
            wait "$pause"
            say "still at: $what, $((SECONDS - t0)) s"
        done
    ) &
    ticker=$!
    "$@" >>"$log" 2>&1
    rc=$?
    kill "$ticker" 2>/dev/null
    wait "$ticker" 2>/dev/null
    [ "$rc" -eq 0 ] && say "done in $((SECONDS - t0)) s: $what"
    return "$rc"
}

say "building OpenSSL $openssl_version for $triplet (log: $log)"
cp -a "$src/openssl" "$out/work/openssl"
# OPENSSLDIR as in Debian's build: the device's configuration and certificates live there.
(cd "$out/work/openssl" &&
    phase "OpenSSL: configure" ./Configure linux-armv4 --cross-compile-prefix="$triplet-" --prefix="$prefix" \
        --libdir=lib --openssldir=/usr/lib/ssl "${openssl_options[@]}" $common_flags &&
    phase "OpenSSL: build the libraries" make -j "$jobs" build_libs &&
    phase "OpenSSL: install" make install_dev) || die "OpenSSL build failed (see $log)"

say "building curl $curl_version for $triplet"
phase "curl: configure" cmake -S "$src/curl" -B "$out/work/curl" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="$common_flags" \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE -DZLIB_USE_STATIC_LIBS=TRUE \
    "${curl_options[@]}" || die "curl build failed (see $log)"
phase "curl: build" cmake --build "$out/work/curl" -j "$jobs" || die "curl build failed (see $log)"
phase "curl: install" cmake --install "$out/work/curl" || die "curl build failed (see $log)"

rm -rf "$out/work"
printf 'openssl %s\ncurl %s\n' "$openssl_version" "$curl_version" > "$prefix/versions"
printf '%s\n' "$recipe" > "$stamp"
say "ready in $prefix: $(paste -sd' ' "$prefix/versions")"
