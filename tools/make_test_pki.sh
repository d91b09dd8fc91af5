#!/usr/bin/env bash
# make_test_pki.sh OUTDIR
#
# Makes the throw-away PKI that the tests and cv_test_server use: a test CA,
# a server certificate for localhost / 127.0.0.1 / ::1, a client certificate,
# a set of deliberately broken variants, and revoked certificates with the
# CRLs and OCSP responses that say so. Nothing here is secret; the
# folder is rebuilt from scratch by the build and never committed.
#
# When OUTDIR/.complete exists the PKI is already there and nothing is done.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi

out=$1
if [[ -e "$out/.complete" ]]; then
    exit 0
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/cv-pki.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One self-contained configuration for every openssl call, so that the
# system's own openssl.cnf cannot change what comes out.
cfg=$work/openssl.cnf
export OPENSSL_CONF=$cfg
cat >"$cfg" <<EOF
[ req ]
distinguished_name = req_dn
prompt             = no

[ req_dn ]

[ ca ]
default_ca = test_ca

[ test_ca ]
database        = $work/index.txt
new_certs_dir   = $work/issued
serial          = $work/serial
default_md      = sha256
default_days    = 3650
policy          = policy_any
unique_subject  = no
copy_extensions = none
email_in_dn     = no

[ policy_any ]
commonName             = optional
organizationName       = optional
organizationalUnitName = optional

[ ca_ext ]
basicConstraints     = critical, CA:TRUE
keyUsage             = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ server_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ wronghost_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:wrong.example
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ selfsigned_ext ]
basicConstraints     = critical, CA:FALSE
keyUsage             = critical, digitalSignature, keyEncipherment
extendedKeyUsage     = serverAuth
subjectAltName       = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash

[ client_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = clientAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ int_ca_ext ]
basicConstraints       = critical, CA:TRUE, pathlen:0
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# An intermediate CA that may issue one more level of CAs.
[ int_ca_upper_ext ]
basicConstraints       = critical, CA:TRUE, pathlen:1
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# An EC key signs but cannot encipher.
[ ecdsa_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ dnsonly_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# A client certificate for servers only: its extended key usage lacks
# clientAuth.
[ noclientauth_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# A delegated OCSP responder of the test CA.
[ ocsp_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = OCSPSigning
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# Revocation: each CA that signs a CRL, and the OCSP responder, keeps a
# database of its own, so that what is revoked in one touches nothing else.
[ crl_root ]
database         = $work/crl-root.txt
default_md       = sha256
default_crl_days = 7300

[ crl_int ]
database         = $work/crl-int.txt
default_md       = sha256
default_crl_days = 7300

[ crl_intrevoked ]
database         = $work/crl-intrevoked.txt
default_md       = sha256
default_crl_days = 7300

[ ocsp_db ]
database         = $work/ocsp.txt
default_md       = sha256

[ clientauth_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = clientAuth
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
EOF
: >"$work/index.txt"
for db in crl-root crl-int crl-intrevoked ocsp; do
    : >"$work/$db.txt"
done
echo 1000 >"$work/serial"
mkdir "$work/issued"

# Runs a command and shows its chatter only when it fails.
quiet() {
    local log
    if ! log=$("$@" 2>&1); then
        printf '%s\n' "$log" >&2
        echo "make_test_pki.sh: failed: $*" >&2
        return 1
    fi
}

# Key generation is the slow part. The keys are independent, so they are
# made in parallel; and the variants whose point lies in their certificate
# (dates, names, issuer, purpose) share one server and one client key.
rsa_key() {
    quiet openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${2:-2048}" -out "$1"
}
pids=()
for name in ca other-ca int-ca int-ca-expired server server-variant server-selfsigned \
            server-byleaf client client-variant client-stray; do
    rsa_key "$work/$name.key" &
    pids+=($!)
done
rsa_key "$work/server-rsa1024.key" 1024 &
pids+=($!)
# EC keys take no time; the two-level chain's intermediates use them.
for name in server-ecdsa int-ca-upper int-ca-lower int-ca-revoked ocsp-responder; do
    quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$name.key"
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
for name in server-expired server-notyet server-wronghost server-otherca server-chain \
            server-intexpired server-sha1 server-nocn server-dnsonly server-clientauth \
            server-chain2 server-revoked server-intrevoked; do
    cp "$work/server-variant.key" "$work/$name.key"
done
for name in client-otherca client-expired client-encrypted client-second client-chain \
            client-noclientauth; do
    cp "$work/client-variant.key" "$work/$name.key"
done

# self_signed NAME SUBJECT EXTENSIONS [DAYS]
self_signed() {
    openssl req -new -x509 -key "$work/$1.key" -subj "$2" -extensions "$3" \
        -days "${4:-7300}" -sha256 -out "$work/$1.pem"
}

# issue NAME SUBJECT EXTENSIONS ISSUER [extra options for openssl ca]
# Signs NAME's key with ISSUER's key into $work/NAME.pem.
issue() {
    local name=$1 subject=$2 ext=$3 issuer=$4
    shift 4
    openssl req -new -key "$work/$name.key" -subj "$subject" -out "$work/$name.csr"
    quiet openssl ca -batch -notext -cert "$work/$issuer.pem" -keyfile "$work/$issuer.key" \
        -preserveDN -extensions "$ext" -in "$work/$name.csr" -out "$work/$name.pem" "$@"
}

expired=(-startdate 20200101000000Z -enddate 20200201000000Z)
# Valid from five years on; the CAs themselves last twenty.
notyet=(-startdate "$(date -u -d '+5 years' +%Y%m%d%H%M%SZ)"
        -enddate "$(date -u -d '+6 years' +%Y%m%d%H%M%SZ)")

self_signed ca "/O=CV Test/CN=CV Test CA" ca_ext
self_signed other-ca "/O=CV Other/CN=CV Other CA" ca_ext

issue server "/O=CV Test/CN=localhost" server_ext ca
issue server-expired "/O=CV Test/CN=localhost" server_ext ca "${expired[@]}"
issue server-wronghost "/O=CV Test/CN=wrong.example" wronghost_ext ca
self_signed server-selfsigned "/O=CV Test/CN=localhost" selfsigned_ext 3650
issue server-otherca "/O=CV Other/CN=localhost" server_ext other-ca
issue server-notyet "/O=CV Test/CN=localhost" server_ext ca "${notyet[@]}"

# Chains through an intermediate CA: a good one, and an expired one whose
# leaf is itself within its dates.
issue int-ca "/O=CV Test/CN=CV Test Intermediate CA" int_ca_ext ca -days 7300
issue int-ca-expired "/O=CV Test/CN=CV Expired Intermediate CA" int_ca_ext ca "${expired[@]}"
issue server-chain "/O=CV Test/CN=localhost" server_ext int-ca
issue server-intexpired "/O=CV Test/CN=localhost" server_ext int-ca-expired
# Two levels: root -> upper intermediate -> lower intermediate -> leaf.
issue int-ca-upper "/O=CV Test/CN=CV Test Upper Intermediate CA" int_ca_upper_ext ca -days 7300
issue int-ca-lower "/O=CV Test/CN=CV Test Lower Intermediate CA" int_ca_ext int-ca-upper \
    -days 7300
issue server-chain2 "/O=CV Test/CN=localhost" server_ext int-ca-lower
# A leaf "issued" by the server certificate, which is no CA.
issue server-byleaf "/O=CV Test/OU=Issued by a leaf/CN=localhost" server_ext server

# Weak or unusual keys and signatures.
issue server-sha1 "/O=CV Test/CN=localhost" server_ext ca -md sha1
issue server-rsa1024 "/O=CV Test/CN=localhost" server_ext ca
issue server-ecdsa "/O=CV Test/CN=localhost" ecdsa_ext ca

# Names and purposes: no common name, no IP addresses, client use only.
issue server-nocn "/O=CV Test/OU=No Common Name" dnsonly_ext ca
issue server-dnsonly "/O=CV Test/CN=localhost" dnsonly_ext ca
issue server-clientauth "/O=CV Test/CN=localhost" clientauth_ext ca

issue client "/O=CV Test/CN=CV Test Client" client_ext ca
issue client-otherca "/O=CV Other/CN=CV Other Client" client_ext other-ca
issue client-expired "/O=CV Test/CN=CV Expired Client" client_ext ca "${expired[@]}"
issue client-encrypted "/O=CV Test/CN=CV Encrypted Client" client_ext ca
# A second client of the test CA, and a client issued by the intermediate CA.
issue client-second "/O=CV Test/CN=CV Test Second Client" client_ext ca
issue client-chain "/O=CV Test/CN=CV Test Chain Client" client_ext int-ca
# A client certificate without clientAuth. (One that expires soon is made by
# the test that needs it: made here, it would expire with the build folder's
# age.)
issue client-noclientauth "/O=CV Test/CN=CV Server-only Client" noclientauth_ext ca

# Revocation. A server certificate that the test CA revoked, and an
# intermediate CA that it revoked with a leaf of that intermediate that is
# itself in good standing; an OCSP responder of the test CA.
issue server-revoked "/O=CV Test/OU=Revoked/CN=localhost" server_ext ca
issue int-ca-revoked "/O=CV Test/CN=CV Revoked Intermediate CA" int_ca_ext ca -days 7300
issue server-intrevoked "/O=CV Test/OU=Revoked Issuer/CN=localhost" server_ext int-ca-revoked
issue ocsp-responder "/O=CV Test/CN=CV Test OCSP Responder" ocsp_ext ca

# gencrl NAME SECTION ISSUER: the CRL of ISSUER as its database stands.
gencrl() {
    quiet openssl ca -batch -name "$2" -gencrl -cert "$work/$3.pem" -keyfile "$work/$3.key" \
        -out "$work/$1.pem"
}
# dbentry SECTION ISSUER [openssl ca options]: notes a certificate in the
# database of SECTION (-revoke, -valid).
dbentry() {
    local section=$1 issuer=$2
    shift 2
    quiet openssl ca -batch -name "$section" -cert "$work/$issuer.pem" \
        -keyfile "$work/$issuer.key" "$@"
}
# CRLs of every CA of the chains above: first with nothing revoked, then
# the root's with the server certificate and the intermediate revoked.
gencrl crl-root-clean crl_root ca
gencrl crl-int crl_int int-ca
gencrl crl-intrevoked crl_intrevoked int-ca-revoked
dbentry crl_root ca -revoke "$work/server-revoked.pem" -crl_reason keyCompromise
dbentry crl_root ca -revoke "$work/int-ca-revoked.pem" -crl_reason cACompromise
gencrl crl-root crl_root ca
# crl.pem revokes; crl-clean.pem is the same set of CAs revoking nothing.
cat "$work/crl-root.pem" "$work/crl-int.pem" "$work/crl-intrevoked.pem" >"$out/crl.pem"
cat "$work/crl-root-clean.pem" "$work/crl-int.pem" "$work/crl-intrevoked.pem" \
    >"$out/crl-clean.pem"

# OCSP responses made offline, as a server would staple them: the
# responder knows server.pem as good and server-revoked.pem as revoked, and
# not server-dnsonly.pem at all.
dbentry ocsp_db ca -valid "$work/server.pem"
dbentry ocsp_db ca -revoke "$work/server-revoked.pem" -crl_reason keyCompromise
# ocsp_response OUT CERT [responder options]
ocsp_response() {
    local out_name=$1 cert=$2
    shift 2
    quiet openssl ocsp -issuer "$work/ca.pem" -cert "$work/$cert.pem" -no_nonce \
        -reqout "$work/$out_name.req"
    quiet openssl ocsp -index "$work/ocsp.txt" -CA "$work/ca.pem" -reqin "$work/$out_name.req" \
        -respout "$out/$out_name.der" -ndays 7300 "$@"
}
responder=(-rsigner "$work/ocsp-responder.pem" -rkey "$work/ocsp-responder.key")
ocsp_response ocsp-good server "${responder[@]}"
ocsp_response ocsp-revoked server-revoked "${responder[@]}"
ocsp_response ocsp-unknown server-dnsonly "${responder[@]}"
# Signed by a CA that has no say over the test CA's certificates.
ocsp_response ocsp-badsigner server -rsigner "$work/other-ca.pem" -rkey "$work/other-ca.key"

# Server side: certificate and key in separate files.
for name in ca other-ca int-ca int-ca-expired int-ca-upper int-ca-lower \
            server server-chain2 server-expired server-notyet server-wronghost server-selfsigned \
            server-otherca server-chain server-intexpired server-byleaf server-sha1 \
            server-rsa1024 server-ecdsa server-nocn server-dnsonly server-clientauth \
            server-revoked int-ca-revoked; do
    cp "$work/$name.pem" "$work/$name.key" "$out/"
done
# Chain files: the leaf with the certificate that issued it, in the order a
# server sends them, and once the wrong way round.
cat "$work/server-chain.pem" "$work/int-ca.pem" >"$out/server-chain-full.pem"
cat "$work/int-ca.pem" "$work/server-chain.pem" >"$out/server-chain-reversed.pem"
cat "$work/server-intexpired.pem" "$work/int-ca-expired.pem" >"$out/server-intexpired-full.pem"
cat "$work/server-byleaf.pem" "$work/server.pem" >"$out/server-byleaf-full.pem"
cat "$work/server-intrevoked.pem" "$work/int-ca-revoked.pem" >"$out/server-intrevoked-full.pem"
cp "$work/server-intrevoked.key" "$out/server-intrevoked-full.key"
# The intermediates of the two-level chain without the leaf: in the order
# that leads from the leaf to the root, and the other way round.
cat "$work/int-ca-lower.pem" "$work/int-ca-upper.pem" >"$out/server-chain2-intermediates.pem"
cat "$work/int-ca-upper.pem" "$work/int-ca-lower.pem" \
    >"$out/server-chain2-intermediates-reversed.pem"

# Finite-field Diffie-Hellman parameters of only 1024 bits, for a server
# that offers a weak key exchange: the fixed group of RFC 5114 section 2.1,
# so that nothing slow is generated.
quiet openssl genpkey -genparam -algorithm DH -pkeyopt dh_rfc5114:1 -out "$out/dh1024.pem"

# Client side: one file with the key first, then the certificate.
cp "$work/client.pem" "$out/client.crt"
cp "$work/client.key" "$out/client.key"
cat "$work/client.key" "$work/client.pem" >"$out/client.pem"
cat "$work/client-otherca.key" "$work/client-otherca.pem" >"$out/client-otherca.pem"
cat "$work/client-expired.key" "$work/client-expired.pem" >"$out/client-expired.pem"
openssl pkey -in "$work/client-encrypted.key" -aes-256-cbc -passout pass:secret \
    -out "$work/client-encrypted.enc"
cat "$work/client-encrypted.enc" "$work/client-encrypted.pem" >"$out/client-encrypted.pem"
# A key that does not belong to the certificate next to it.
cat "$work/client-stray.key" "$work/client.pem" >"$out/client-mismatch.pem"
cp "$work/client.pem" "$out/client-nokey.pem"
cat "$work/client-second.key" "$work/client-second.pem" >"$out/client-second.pem"
# A client certificate issued by the intermediate CA: the leaf alone, with
# the intermediate after it, and with the root after that as well.
cat "$work/client-chain.key" "$work/client-chain.pem" >"$out/client-chain-leaf.pem"
cat "$work/client-chain.key" "$work/client-chain.pem" "$work/int-ca.pem" \
    >"$out/client-chain.pem"
cat "$work/client-chain.key" "$work/client-chain.pem" "$work/int-ca.pem" "$work/ca.pem" \
    >"$out/client-chain-root.pem"
: >"$out/client-empty.pem"
cat "$work/client-noclientauth.key" "$work/client-noclientauth.pem" >"$out/client-noclientauth.pem"
# PKCS#12 with the pass-phrase "secret": current algorithms (AES-256,
# SHA-256), and the legacy ones (RC2-40 and 3DES) that OpenSSL 3 offers
# only in its legacy provider, which -legacy loads for this one command.
quiet openssl pkcs12 -export -in "$work/client.pem" -inkey "$work/client.key" \
    -passout pass:secret -out "$out/client.p12"
if ! quiet openssl pkcs12 -export -legacy -in "$work/client.pem" -inkey "$work/client.key" \
        -passout pass:secret -out "$out/client-legacy.p12"; then
    echo "make_test_pki.sh: this openssl has no legacy provider: client-legacy.p12 left out" >&2
fi

chmod 600 "$out"/*.key
touch "$out/.complete"
