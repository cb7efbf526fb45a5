#!/usr/bin/env bash
# Seeds of the bankapi_sm2_cipher and bankapi_sm2_envelope corpora, made
# with the openssl tool: SM2 cipher texts of a fresh key (short and long
# ciphers, the committed one whose x has 31 octets) and CA-style enveloped
# keys, with the malformed forms the decoders refuse. Run by hand; the
# outputs are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
openssl=${OPENSSL:-openssl}
cipher="$here/corpus/bankapi_sm2_cipher"
envelope="$here/corpus/bankapi_sm2_envelope"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cipher" "$envelope"
cd "$work"

# --- Cipher texts ---------------------------------------------------------------
"$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key
"$openssl" pkey -in sm2.key -pubout -out sm2.pub
encrypt() { # encrypt SIZE OUT
  head -c "$1" /dev/zero | tr '\0' 'p' >plain
  "$openssl" pkeyutl -encrypt -pubin -inkey sm2.pub -in plain -out "$2"
}
encrypt 1 "$cipher/one-octet.der"
encrypt 100 "$cipher/one-length-octet.der"   # SEQUENCE 30 81 ..
encrypt 300 "$cipher/two-length-octets.der"  # SEQUENCE 30 82 ..
cp "$here/../bankapi/der/fixtures/sm2-short-x.der" "$cipher/x-of-31-octets.der"

# The same parts in hand-made shapes: a 20-octet hash, an element after
# the cipher, a cut input.
conf() { # conf X Y HASH CIPHER [EXTRA]
  {
    echo "asn1=SEQUENCE:c"
    echo "[c]"
    echo "x=INTEGER:0x$1"
    echo "y=INTEGER:0x$2"
    echo "hash=FORMAT:HEX,OCTETSTRING:$3"
    if [[ -n $4 ]]; then echo "cipher=FORMAT:HEX,OCTETSTRING:$4"; else echo "cipher=OCTETSTRING:"; fi
    if [[ -n ${5:-} ]]; then echo "extra=$5"; fi
  } >c.cnf
}
coord=8899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011223344556677
hash32=$(printf 'A5%.0s' {1..32})
conf "$coord" "$coord" "$(printf 'A5%.0s' {1..20})" C0FFEE
"$openssl" asn1parse -genconf c.cnf -noout -out "$cipher/hash-of-20-octets.der"
conf "$coord" "$coord" "$hash32" C0FFEE "NULL"
"$openssl" asn1parse -genconf c.cnf -noout -out "$cipher/element-after-cipher.der"
conf "01" "$coord" "$hash32" ""
"$openssl" asn1parse -genconf c.cnf -noout -out "$cipher/one-octet-x-empty-cipher.der"
head -c 50 "$cipher/one-length-octet.der" >"$cipher/cut.der"
printf '\x30\x80\x02\x01\x05\x00\x00' >"$cipher/indefinite-length.der"

# --- Enveloped keys ---------------------------------------------------------------
key192=$(head -c 192 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
env() { # env VERSION SECOND OUT
  printf 'asn1=SEQUENCE:e\n[e]\nversion=%s\nkey=%s\n' "$1" "$2" >e.cnf
  "$openssl" asn1parse -genconf e.cnf -noout -out "$3"
}
env INTEGER:1 "FORMAT:HEX,OCTETSTRING:$key192" "$envelope/envelope-192.der"
env INTEGER:0x0102030405060708090A "FORMAT:HEX,OCTETSTRING:$key192" "$envelope/long-version.der"
env INTEGER:1 "FORMAT:HEX,BITSTRING:$key192" "$envelope/bit-string-second.der"
env INTEGER:1 "OCTETSTRING:" "$envelope/empty-envelope.der"
head -c 100 "$envelope/envelope-192.der" >"$envelope/cut.der"
printf '\x30\x08\x02\x01\x01\x04\x01\xAA\x05\x00' >"$envelope/element-after-envelope.der"
