#!/bin/sh
# Makes the throw-away certificate authorities of the tests in the folder
# given as $1: "ca" (which only test builds trust) with a server certificate
# for localhost, 127.0.0.1 and 127.0.0.2, and "other-ca", an authority no
# build trusts, with a server certificate for the same names. The keys live
# only in the build folder; nothing here is installed.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ext="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth"
for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$ca.key" -out "$ca.pem" -days 3650 -subj "/CN=VorlandMere test $ca" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    srv=${ca%ca}server
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$srv.key" -out "$srv.csr" -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "$ext" > "$srv.ext"
    openssl x509 -req -in "$srv.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
        -out "$srv.pem" -days 3650 -extfile "$srv.ext" 2>/dev/null
    rm -f "$srv.csr" "$srv.ext"
done
