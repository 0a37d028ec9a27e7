#!/usr/bin/env bash
# Makes, once per build folder, the test CA (with a 127.0.0.1 server certificate) and the
# update-signing key pair that test builds are configured with.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
if [ ! -f ca.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Fetchwell Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
    -extfile server.ext 2>/dev/null
fi
if [ ! -f update.pub ]; then
  minisign -G -p update.pub -s update.key -W >/dev/null
fi
# Marked, so that scripts/package.sh refuses it for a release unless told otherwise.
if ! head -n 1 update.key | grep -q "mvr-fetchwell test key"; then
  sed -i '1s/.*/untrusted comment: mvr-fetchwell test key, never for a release/' update.key
fi
