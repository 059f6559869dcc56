#!/usr/bin/env bash
# Makes the test PKI once per build tree:
#   ca.pem/ca.der            the private test CA (trusted in the test prefix only)
#   server.pem/server.key    the update server's name and the alternative test names, from ca
#   wrongname.pem/.key       valid, from ca, but only for wrongname.velmora.test
#   expired.pem/.key         the update server's name, from ca, expired
#   untrusted.pem/.key       the update server's name, from a CA nobody trusts
#   make-certs.sh OUTDIR [SERVER_NAME]
set -eu
. "$(dirname "$0")/../scripts/quiet.sh"
out=$1
name=${2:-updates.almerit.de}
name=${name%%:*}
[ -f "$out/.done-$name" ] && exit 0
mkdir -p "$out"
cd "$out"

ca() {  # ca NAME SUBJECT
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

leaf() {  # leaf NAME ISSUER START END DNS...
  local n=$1 issuer=$2 start=$3 end=$4
  shift 4
  local sans="" d
  for d in "$@"; do sans="$sans${sans:+,}DNS:$d"; done
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$n.key" -out "$n.csr" -subj "/CN=$1"
  mkdir -p "db-$n"; : > "db-$n/index.txt"
  cat > "$n.cnf" <<CNF
[ca]
default_ca = c
[c]
database = db-$n/index.txt
new_certs_dir = db-$n
serial = db-$n/serial
default_md = sha256
policy = p
copy_extensions = none
unique_subject = no
[p]
commonName = supplied
[ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $sans
CNF
  openssl rand -hex 8 > "db-$n/serial"
  quiet openssl ca -batch -config "$n.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" -in "$n.csr" -out "$n.pem" \
    -startdate "$start" -enddate "$end" -extensions ext -notext
  rm -rf "$n.csr" "$n.cnf" "db-$n"
}

ca ca "Velmora Test CA"
ca untrusted-ca "Untrusted Test CA"
quiet openssl x509 -in ca.pem -outform DER -out ca.der
leaf server ca 20250101000000Z 20351231000000Z "$name" alt.velmora.test localhost
leaf wrongname ca 20250101000000Z 20351231000000Z wrongname.velmora.test
leaf expired ca 20200101000000Z 20210101000000Z "$name"
leaf untrusted untrusted-ca 20250101000000Z 20351231000000Z "$name"
touch ".done-$name"
