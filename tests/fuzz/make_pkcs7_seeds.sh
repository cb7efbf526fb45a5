#!/usr/bin/env bash
# Seeds of the bankapi_getcertberinfo corpus, made with the openssl tool:
# certificates as the PKCS#7 builders take them (RSA and SM2 v3, a v1
# certificate without version field and with a 30-octet serial number in the
# 30 81 length form). Run by hand; the outputs are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/bankapi_getcertberinfo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -subj "/C=CN/O=Bank/CN=Alice" \
  -days 30 -outform DER -out "$out/rsa1024-v3.der" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa2.key \
  -subj "/C=CN/ST=Beijing/L=Haidian/O=Bank/OU=Retail/CN=Bob/emailAddress=bob@example.com" \
  -days 30 -outform DER -out "$out/rsa2048-v3.der" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key
openssl req -x509 -new -key sm2.key -sm3 -sigopt distid:1234567812345678 -subj "/CN=Carol" \
  -days 30 -outform DER -out "$out/sm2-v3.der"
# Without extensions openssl x509 -req writes a v1 certificate: no version
# field. Small enough for the 30 81 length form, with a long serial number.
openssl genpkey -algorithm ed25519 -out ed.key
openssl req -new -key ed.key -subj /CN=a -out ed.csr
openssl x509 -req -in ed.csr -key ed.key -days 1 \
  -set_serial 0x0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E \
  -outform DER -out "$out/ed25519-v1-long-serial.der" 2>/dev/null
