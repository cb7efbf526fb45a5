#!/usr/bin/env bash
# The main job on a machine without hardware: builds the middleware, starts
# the test rig (a private PC/SC daemon with our reader driver) with two
# initialised simulated v3.4 keys plugged in, one speaking in clear and one
# on a protected line, shows them as the PC/SC layer sees them, then as the
# token manager sees them through the staged install tree (libkeycore.so ->
# libkqkapi.so -> the token service daemon, started on demand -> pcscd):
# their line protection and what the token API reads of them; then a
# certificate made by openssl is written into a container on each key, read
# back through the token API and parsed by openssl.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null

export KQ_RIG_BIN="$here/build/bin"
state="$here/build/demo-state"
rig() { bash scripts/rig.sh "$@"; }

stage="$here/build/stage"
# The token service daemon the demo's client library starts from the staged tree.
stop_daemons() {
  local pids
  pids=$(pgrep -f "^$stage/files/pcsc/KQTokenServer" || true)
  [[ -z "$pids" ]] || kill $pids 2>/dev/null || true
}
cleanup() { stop_daemons; rig down "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT INT TERM

rig down "$state" >/dev/null 2>&1 || true
# Fresh keys each run: key 1 an initialised key in clear, key 2 the same on
# a protected line (its model asks for one).
rm -rf "$state/keys"
mkdir -p "$state/keys"
cp keysim/keys/v34-initialised.conf "$state/keys/key1.conf"
sed 's/^model = .*/model = KQKMPV3 G72 USB Key/' keysim/keys/v34-initialised.conf \
  > "$state/keys/key2.conf"
rig plug "$state" 1 "${KQ_DEMO_SERIAL:-SIM0001}" >/dev/null
rig plug "$state" 2 SIM0002 >/dev/null
rig start "$state" --owner $$ >/dev/null
eval "export $(rig env "$state")"

echo "== simulated keys 1 (clear) and 2 (protected line) plugged; what PC/SC sees:"
"$KQ_RIG_BIN/kqpcscprobe" show
echo
echo "== the same keys through the token manager, the token service and pcscd:"
stop_daemons
out="$state/out"
rm -rf "$out"
mkdir -p "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/demo-key.pem" -subj "/CN=KQ demo holder" \
  -days 30 -outform DER -out "$out/demo-cert.der" 2>/dev/null
# No key management tool runs here: its event client says so when a
# certificate is written ("connect(KQUSBKEYTOOL_KMPV) failed").
"$KQ_RIG_BIN/kqstackprobe" "$stage/files/lib" "$out/demo-cert.der" "$out"
echo
echo "== the certificates read back from the keys, as openssl reads them:"
for cert in "$out"/key-*.der; do
  echo "$(basename "$cert"): $(openssl x509 -inform DER -in "$cert" -noout -subject)"
  cmp -s "$cert" "$out/demo-cert.der" && echo "  identical to the certificate written"
done
