#!/usr/bin/env bash
# make_cert_seeds.sh: writes the seed inputs of fuzz_bankapi_cert_readers and
# fuzz_bankapi_card_pubkeys into corpus/<name>/ with the openssl tool (run it
# again after changing it; inputs added by hand stay).
#
# bankapi_cert_readers: two octets (big-endian) giving the length of a DN
# text, the text, then a certificate in DER.
# bankapi_card_pubkeys: a card public key: the RSA blob (2 header octets,
# modulus, 1 octet, the exponent's length, the exponent) or SM2 X || Y.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
readers="$here/corpus/bankapi_cert_readers"
cards="$here/corpus/bankapi_card_pubkeys"
mkdir -p "$readers" "$cards"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ossl=${OPENSSL:-openssl}

# Binary octets of hex text, on standard output.
unhex() {
  local hex
  hex=$(tr -d ' \n:' <<<"$1")
  printf "$(sed 's/../\\x&/g' <<<"$hex")"
}

# reader_seed NAME DN-TEXT DER-FILE
reader_seed() {
  { unhex "$(printf '%04x' "$(printf '%s' "$2" | wc -c)")"; printf '%s' "$2"; cat "$3"; } >"$readers/$1"
}

# cert NAME KEY-ARGS SUBJECT [EXTRA...]: a self-signed certificate as NAME.der
cert() {
  local name=$1 key=$2 subject=$3
  shift 3
  # shellcheck disable=SC2086
  "$ossl" req -x509 -new $key -utf8 -subj "$subject" "$@" -out "$work/$name.pem" 2>/dev/null
  "$ossl" x509 -in "$work/$name.pem" -outform DER -out "$work/$name.der"
}

"$ossl" genrsa -out "$work/rsa1024.key" 1024 2>/dev/null
"$ossl" genrsa -out "$work/rsa2048.key" 2048 2>/dev/null
"$ossl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$work/sm2.key"

cert rsa1024 "-key $work/rsa1024.key" "/C=CN/O=Bank/CN=Alice" -days 30 -set_serial 0x0123456789
cert rsa2048 "-key $work/rsa2048.key" "/C=CN/OU=X/OU=Y/CN=A" -days 30
cert sm2 "-key $work/sm2.key" "/C=CN/O=Bank/CN=Alice/emailAddress=alice@bank.cn" -days 30 -sm3
cert utf8 "-key $work/rsa1024.key" "/C=CN/O=A\/B/CN=张三" -days 12000
cert other "-key $work/rsa1024.key" "/C=CN/L=City/ST=State/description=text/CN=B" -days 1 -set_serial -5

reader_seed rsa1024 "CN=Alice,O=Bank,C=CN" "$work/rsa1024.der"
reader_seed rsa1024-mismatch "cn=alice,c=CN,o=Bank" "$work/rsa1024.der"
reader_seed rsa2048-units "CN=A,OU=Y,OU=Y,C=CN" "$work/rsa2048.der"
reader_seed sm2-email "E=alice@bank.cn,CN=Alice,O=Bank,C=CN" "$work/sm2.der"
reader_seed utf8-slash "CN=张三,O=A/B,C=CN" "$work/utf8.der"
reader_seed other-types "CN=B,description=text,ST=State,L=City,C=CN" "$work/other.der"
head -c 200 "$work/rsa2048.der" >"$work/cut.der"
reader_seed cut-certificate "CN=A" "$work/cut.der"
: >"$work/empty.der"
reader_seed dn-only "E=a@b.cn,CN=Z,OU=Retail (East),C=CN" "$work/empty.der"

# Card RSA blobs from the keys' moduli and exponent 65537, and an SM2 X || Y.
for bits in 1024 2048; do
  modulus=$("$ossl" rsa -in "$work/rsa$bits.key" -noout -modulus | sed 's/^Modulus=//')
  unhex "0001${modulus}0003010001" >"$cards/rsa$bits"
done
# e = 1: the exponent is the last octet (3), the two before it unread.
unhex "0001$(printf '5a%.0s' $(seq 128))0001ffff03" >"$cards/rsa1024-exponent3"
unhex "00010003010001" >"$cards/too-short"
point=$("$ossl" pkey -in "$work/sm2.key" -pubout -outform DER | tail -c 64 | od -An -tx1 | tr -d ' \n')
unhex "$point" >"$cards/sm2-xy"
echo "seeds written to $readers and $cards"
