#!/bin/bash
# tls_certs.sh DIR: a test CA and three server certificates in DIR, with Debian's openssl and
# short EC keys: good (localhost, from the CA), other (other.example, from the CA), self
# (localhost, self-signed). Run on the host for a recorder whose root has no openssl.
set -euo pipefail
d=$1
mkdir -p "$d"
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
key "$d/ca.key"
openssl req -x509 -new -key "$d/ca.key" -subj /CN=nvr-test-ca -days 30 -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for name in good:localhost other:other.example; do
    n=${name%%:*} host=${name#*:}
    key "$d/$n.key"
    openssl req -new -key "$d/$n.key" -subj "/CN=$host" -out "$d/$n.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$host" > "$d/$n.ext"
    openssl x509 -req -in "$d/$n.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
        -extfile "$d/$n.ext" -out "$d/$n.pem" 2>/dev/null
done
key "$d/self.key"
openssl req -x509 -new -key "$d/self.key" -subj /CN=localhost -days 30 -addext subjectAltName=DNS:localhost \
    -out "$d/self.pem" 2>/dev/null
# The name the hashed directory gives the CA.
openssl x509 -hash -noout -in "$d/ca.pem" > "$d/ca.hash"
chmod a+r "$d"/*
