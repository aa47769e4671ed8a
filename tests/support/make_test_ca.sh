#!/bin/sh
# Makes a throwaway certificate authority and a server certificate for localhost (SAN
# DNS:localhost, IP:127.0.0.1) in DIR, for test servers on this machine only:
#   DIR/ca.pem  DIR/ca.key  DIR/server.pem  DIR/server.key  DIR/server-chain.pem
# A complete set already in DIR is kept, so repeated calls cost nothing. Several processes may
# call it at once: the first makes the set under a lock, the others wait and reuse it.
# RSA keys, because every TLS stack we test against (OpenSSL, Schannel under Wine) takes them.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1

complete() {
  [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ] &&
    [ -s "$dir/server-chain.pem" ]
}

complete && exit 0
mkdir -p "$dir"

# Serialise concurrent callers; the lock file stays behind, harmlessly.
exec 9>"$dir/.lock"
flock 9
complete && exit 0

work=$(mktemp -d "$dir/.new.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca
[dn]
CN = ZORV Updater Test CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF

cat >"$work/server.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
EOF

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -config "$work/ca.cnf" -keyout "$work/ca.key" -out "$work/ca.pem" 2>"$work/log" ||
  { cat "$work/log" >&2; exit 1; }
openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -config "$work/server.cnf" -keyout "$work/server.key" -out "$work/server.csr" 2>"$work/log" ||
  { cat "$work/log" >&2; exit 1; }
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -sha256 -days 3650 -extfile "$work/server.cnf" -extensions v3_server \
  -out "$work/server.pem" 2>"$work/log" ||
  { cat "$work/log" >&2; exit 1; }
cat "$work/server.pem" "$work/ca.pem" >"$work/server-chain.pem"

# The marker files (server.pem, server-chain.pem) move last, so `complete` never sees half a set.
for f in ca.key ca.pem server.key server.pem server-chain.pem; do
  mv -f "$work/$f" "$dir/$f"
done
