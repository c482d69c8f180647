#!/usr/bin/env bash
# Makes a development CA and a server certificate for localhost / 127.0.0.1 signed by it, as the
# TLS listener expects them: server_cert.pem, server_key.pem and ca_cert.pem in <folder>.
# Does nothing when the three files are already there. The CA's key is thrown away after
# signing, so trusting ca_cert.pem lets no one else mint certificates with it.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "uso: $0 <pasta>" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
if [ -s "$dir/server_cert.pem" ] && [ -s "$dir/server_key.pem" ] && [ -s "$dir/ca_cert.pem" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
days=825  # the longest validity browsers accept for a certificate of a private CA

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca_key.pem"
openssl req -x509 -new -key "$work/ca_key.pem" -sha256 -days "$days" \
  -subj "/O=Solvero/CN=Solvero TEF Server Development CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/ca_cert.pem"

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server_key.pem"
openssl req -new -key "$work/server_key.pem" -subj "/O=Solvero/CN=localhost" -out "$work/server.csr"
cat > "$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
# Its "signature ok" chatter goes to stderr: show stderr only when signing fails.
if ! openssl x509 -req -in "$work/server.csr" -CA "$work/ca_cert.pem" -CAkey "$work/ca_key.pem" \
    -set_serial "0x$(openssl rand -hex 16)" -sha256 -days "$days" -extfile "$work/server.ext" \
    -out "$work/server_cert.pem" 2>"$work/x509.err"; then
  cat "$work/x509.err" >&2
  exit 1
fi

install -m 600 "$work/server_key.pem" "$dir/server_key.pem"
install -m 644 "$work/server_cert.pem" "$dir/server_cert.pem"
install -m 644 "$work/ca_cert.pem" "$dir/ca_cert.pem"
