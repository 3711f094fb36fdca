#!/usr/bin/env bash
# Makes the certificates of the TLS tests in FOLDER with the openssl command:
#   ca.pem                    a test CA (trust it through SSL_CERT_FILE or --cacert)
#   good.pem / good.key       signed by the CA for IP 127.0.0.1 and DNS localhost
#   wrong.pem / wrong.key     signed by the CA for another name only
#   expired.pem / expired.key signed by the CA for 127.0.0.1, valid in 2020 only
#   self.pem / self.key       self-signed for 127.0.0.1 and localhost
#   other-ca.pem              an unrelated CA that signed nothing here
# Usage: make_certs.sh FOLDER
set -euo pipefail
dir=${1:?usage: make_certs.sh FOLDER}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}
make_ca ca "updater test CA"
make_ca other-ca "unrelated test CA"

leaf_ext() {
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$1"
}

# A leaf signed by the CA: name, subjectAltName.
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  leaf_ext "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf good 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
leaf wrong other.example "DNS:other.example"

# Expired: the x509 command cannot date a certificate in the past; the ca
# command can.
mkdir -p ca-db
: >ca-db/index.txt
printf '1000\n' >ca-db/serial
cat >ca-db/ca.conf <<CONF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
CONF
key expired.key
openssl req -new -key expired.key -subj "/CN=127.0.0.1" -out expired.csr 2>/dev/null
leaf_ext "IP:127.0.0.1,DNS:localhost" >expired.ext
openssl ca -batch -notext -config ca-db/ca.conf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile expired.ext \
  -out expired.pem 2>/dev/null

key self.key
openssl req -x509 -new -key self.key -subj "/CN=127.0.0.1" -days 825 -sha256 \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -out self.pem 2>/dev/null

rm -f ./*.csr ./*.ext ca.srl
