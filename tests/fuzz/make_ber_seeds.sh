#!/usr/bin/env bash
# Seeds of the bankapi_ber_decoders corpus, made with the openssl tool: DER
# structures of every kind the bank library walks. Run by hand; the outputs
# are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/bankapi_ber_decoders"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -subj "/C=CN/O=Bank/CN=Alice" \
  -days 30 -outform DER -out "$out/rsa1024-certificate.der" 2>/dev/null
openssl ecparam -name SM2 -genkey -noout -out sm2.key
openssl pkey -in sm2.key -pubout -out sm2.pub
printf 'abc' > data
openssl pkeyutl -encrypt -pubin -inkey sm2.pub -in data -out "$out/sm2-cipher.der"
openssl dgst -sm3 -sign sm2.key -out "$out/sm2-signature.der" data
openssl x509 -in "$out/rsa1024-certificate.der" -inform DER -out rsa.pem
openssl cms -sign -binary -noattr -nodetach -in data -signer rsa.pem -inkey rsa.key \
  -outform DER -out "$out/pkcs7-attached.der"
# Length forms the decoders refuse or must bound.
printf '\x30\x80\x02\x01\x05\x00\x00' > "$out/indefinite-length"
printf '\x30\x84\x00\x00\x00\x03\x02\x01\x05' > "$out/four-length-octets"
printf '\x30\x83\x01\x00\x00\x02\x01\x05' > "$out/length-past-the-end"
printf '\x03\x00' > "$out/bit-string-without-unused-bits"
