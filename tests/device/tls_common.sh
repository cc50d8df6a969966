# HTTPS servers and the recorder's CA store for the device tests: certificates made with openssl
# (tls_certs.sh), one server per certificate on the loopback (python3's ssl, or the program
# TLS_SERVE names where the recorder's Python has no ssl). Sourced after lib.sh.

TLS_PORT_GOOD=8443  # a certificate for localhost from the test CA
TLS_PORT_OTHER=8444 # a certificate from the test CA for another host
TLS_PORT_SELF=8445  # a self-signed certificate for localhost
TLS_CERTS=${TLS_CERTS:-/etc/ssl/certs}
tls_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tls_pids=()

# tls_setup DIR: the CA and the three server certificates in DIR (made here unless
# TLS_CERT_DIR names a directory that holds them already), DIR/www the served directory.
tls_setup() {
    local d=$1
    mkdir -p "$d/www"
    if [ -n "${TLS_CERT_DIR:-}" ]; then
        cp "$TLS_CERT_DIR"/*.pem "$TLS_CERT_DIR"/*.key "$TLS_CERT_DIR/ca.hash" "$d/"
    else
        bash "$tls_here/tls_certs.sh" "$d"
    fi
}

# tls_serve DIR: the three servers, each answering once it is up.
tls_serve() {
    local d=$1 spec port name i
    for spec in "$TLS_PORT_GOOD:good" "$TLS_PORT_OTHER:other" "$TLS_PORT_SELF:self"; do
        port=${spec%%:*} name=${spec#*:}
        rm -f "$d/$name.ready"
        if [ -n "${TLS_SERVE:-}" ]; then
            "$TLS_SERVE" "$port" "$d/$name.pem" "$d/$name.key" "$d/www/Program.bin" "$d/$name.ready" \
                >/dev/null 2>&1 &
        else
            /usr/bin/python3 "$tls_here/tls_server.py" "$d/www" "$port" "$d/$name.pem" "$d/$name.key" \
                "$d/$name.ready" >/dev/null 2>&1 &
        fi
        tls_pids+=($!)
    done
    for name in good other self; do
        for i in $(seq 600); do [ -s "$d/$name.ready" ] && break; sleep 0.1; done
    done
}

tls_stop() {
    [ ${#tls_pids[@]} -gt 0 ] && kill "${tls_pids[@]}" 2>/dev/null
    [ ${#tls_pids[@]} -gt 0 ] && wait "${tls_pids[@]}" 2>/dev/null
    tls_pids=()
}

# tls_store bundle|directory|none|restore DIR: the recorder's CA store holds the test CA alone,
# as the bundle file, or hashed in the directory without a bundle; none: no store at all;
# restore: the recorder's own store back.
tls_store() {
    local how=$1 d=$2
    if [ ! -e "$d/certs.orig" ] && [ ! -e "$d/certs.none" ]; then
        if [ -e "$TLS_CERTS" ]; then mv "$TLS_CERTS" "$d/certs.orig"; else touch "$d/certs.none"; fi
    fi
    rm -rf "$TLS_CERTS"
    case $how in
        bundle)
            mkdir -p "$TLS_CERTS"
            cp "$d/ca.pem" "$TLS_CERTS/ca-certificates.crt" ;;
        directory)
            mkdir -p "$TLS_CERTS"
            cp "$d/ca.pem" "$TLS_CERTS/nvr-test-ca.pem"
            ln -s nvr-test-ca.pem "$TLS_CERTS/$(cat "$d/ca.hash").0" ;;
        none) ;;
        restore)
            if [ -e "$d/certs.orig" ]; then mv "$d/certs.orig" "$TLS_CERTS"; fi
            rm -f "$d/certs.none" ;;
    esac
}
