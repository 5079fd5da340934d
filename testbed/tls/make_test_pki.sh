#!/bin/sh
# Makes a throw-away PKI for the TLS tests and the demo with the openssl CLI.
#
#   make_test_pki.sh <folder> [extra-dns-name ...]
#
# Writes into <folder> (created when missing; files there are replaced):
#   ca.pem ca.key             the test root CA (the client trusts it)
#   server.pem server.key     leaf for the names the client connects to:
#                             localhost, 127.0.0.1, the virtual-host names of
#                             Amazon S3 and Wasabi (*.s3.<region>.<domain>) and
#                             any extra names given on the command line
#   server-chain.pem          server.pem followed by ca.pem
#   untrusted-ca.pem .key     a second CA that nobody trusts
#   untrusted.pem .key        leaf for the same names, issued by untrusted-ca
#   wrong-host.pem .key       leaf from the test CA for wrong-host.invalid only
#   expired.pem .key          leaf from the test CA for the same names, valid
#                             only in January 2020
#   both-cas.pem              ca.pem and untrusted-ca.pem (two CA certificates)
#
# Keys are EC P-256 without a passphrase: these are test secrets, made fresh
# for each run and never used outside loopback.
set -eu

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <folder> [extra-dns-name ...]" >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"
cd "$out"

regions="us-east-1 us-east-2 us-west-1 us-west-2 ca-central-1 eu-central-1 eu-central-2
eu-west-1 eu-west-2 eu-west-3 eu-south-1 ap-northeast-1 ap-northeast-2 ap-southeast-1
ap-southeast-2 ap-south-1 sa-east-1"

# subjectAltName list of the server leaves.
sans="DNS:localhost,IP:127.0.0.1,DNS:*.s3.amazonaws.com,DNS:*.s3-fips.amazonaws.com"
for region in $regions; do
  sans="$sans,DNS:*.s3.$region.amazonaws.com,DNS:*.s3-fips.$region.amazonaws.com,DNS:*.s3.$region.wasabisys.com"
done
for name in "$@"; do
  sans="$sans,DNS:$name"
done

new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  chmod 600 "$1"
}

new_ca() {  # <name> <common name>
  new_key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/O=DXQ Test/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$1.pem"
}

# Extensions of a TLS server leaf; the SAN list comes from the environment so
# that one file serves every leaf.
cat > leaf.ext <<'EOF'
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = ${ENV::LEAF_SANS}
EOF

new_leaf() {  # <name> <issuer> <common name> <sans>
  new_key "$1.key"
  openssl req -new -key "$1.key" -subj "/O=DXQ Test/CN=$3" -out "$1.csr"
  LEAF_SANS=$4 openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -sha256 -days 825 -extfile leaf.ext -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

new_ca ca "DXQ Test Root CA"
new_ca untrusted-ca "DXQ Untrusted CA"

new_leaf server ca "localhost" "$sans"
new_leaf untrusted untrusted-ca "localhost" "$sans"
new_leaf wrong-host ca "wrong-host.invalid" "DNS:wrong-host.invalid"

# openssl x509 cannot back-date a certificate; openssl ca takes explicit start
# and end dates.
mkdir -p expired-ca
: > expired-ca/index.txt
echo 1000 > expired-ca/serial
cat > expired-ca.cnf <<'EOF'
[ ca ]
default_ca = expired_ca
[ expired_ca ]
dir = expired-ca
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[ any_policy ]
organizationName = optional
commonName = supplied
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = ${ENV::LEAF_SANS}
EOF
new_key expired.key
openssl req -new -key expired.key -subj "/O=DXQ Test/CN=localhost" -out expired.csr
LEAF_SANS=$sans openssl ca -batch -notext -config expired-ca.cnf -in expired.csr \
  -startdate 20200101000000Z -enddate 20200131000000Z -out expired.pem 2>/dev/null
rm -rf expired.csr expired-ca expired-ca.cnf leaf.ext ca.srl untrusted-ca.srl

cat server.pem ca.pem > server-chain.pem
cat ca.pem untrusted-ca.pem > both-cas.pem
