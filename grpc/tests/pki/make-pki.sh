#!/usr/bin/env bash
# Makes a throw-away PKI for tests with the openssl CLI.
#   make-pki.sh <outdir>
# Writes into <outdir>:
#   root.pem root.key              test root CA (the test build's trust anchor)
#   intermediate.pem intermediate.key   CA issued by the root
#   leaf.pem leaf.key              localhost / 127.0.0.1, issued by the intermediate
#   leaf-chain.pem                 leaf + intermediate (what a server presents)
#   foreign-root.pem foreign-leaf.pem foreign-leaf.key foreign-chain.pem
#                                  a second root and a localhost leaf under it
#   expired-leaf.pem expired-leaf.key expired-chain.pem
#                                  localhost leaf under the intermediate, expired
#   wrongname-leaf.pem wrongname-leaf.key wrongname-chain.pem
#                                  leaf for "wrong.example" under the intermediate
# Existing complete output is left alone, so builds and tests can share it.
set -euo pipefail
out=${1:?usage: make-pki.sh <outdir>}
mkdir -p "$out"
cd "$out"
if [[ -f .complete ]]; then exit 0; fi
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > ca.ext <<'X'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
cat > leaf-localhost.ext <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
X
cat > leaf-wrong.ext <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:wrong.example
X

selfsigned() { # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/O=Pellam Test/CN=$2" -days 3650 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$1.pem" 2>/dev/null
}
issue() { # name cn issuer ext
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/O=Pellam Test/CN=$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -days 3650 -extfile "$4" -out "$1.pem" 2>/dev/null
}

selfsigned root "Pellam Test Root"
issue intermediate "Pellam Test Intermediate" root ca.ext
issue leaf localhost intermediate leaf-localhost.ext
cat leaf.pem intermediate.pem > leaf-chain.pem

selfsigned foreign-root "Foreign Test Root"
issue foreign-leaf localhost foreign-root leaf-localhost.ext
cat foreign-leaf.pem > foreign-chain.pem

issue wrongname-leaf wrong.example intermediate leaf-wrong.ext
cat wrongname-leaf.pem intermediate.pem > wrongname-chain.pem

# An expired leaf needs explicit dates, which only "openssl ca" takes.
mkdir -p ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
cat > ca.cnf <<X
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
organizationName = optional
X
key expired-leaf.key
openssl req -new -key expired-leaf.key -subj "/O=Pellam Test/CN=localhost" -out expired-leaf.csr 2>/dev/null
openssl ca -batch -config ca.cnf -cert intermediate.pem -keyfile intermediate.key \
  -startdate 20200101000000Z -enddate 20210101000000Z -extfile leaf-localhost.ext \
  -in expired-leaf.csr -out expired-leaf.pem -notext 2>/dev/null
cat expired-leaf.pem intermediate.pem > expired-chain.pem

chmod 644 ./*.pem
touch .complete
