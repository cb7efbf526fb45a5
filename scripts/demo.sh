#!/usr/bin/env bash
# The main job on a machine without hardware: builds the middleware, starts
# the test rig (a private PC/SC daemon with our reader driver) with two
# initialised simulated v3.4 keys plugged in, one speaking in clear and one
# on a protected line, shows them as the PC/SC layer sees them, then as the
# token manager sees them through the staged install tree (libkeycore.so ->
# libkqkapi.so -> the token service daemon, started on demand -> pcscd):
# their line protection and what the token API reads of them; then a
# certificate made by openssl is written into a container on each key, read
# back through the token API and parsed by openssl; the bank interface
# library, loaded as a bank application loads it, gives its version, status
# texts, the installation check and the keys' serial numbers. Last, under an X server
# of its own, key 1 gets a new user PIN and has it verified in the UI
# server's dialogs (typed as a user would), makes an RSA-2048 pair in a
# container and signs a message, and openssl checks the signature. A test CA
# made by openssl then certifies the key's public key, the bank library's
# PKCS#7 builder wraps the key's signature with that certificate, and openssl
# verifies the message against the CA.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null

export KQ_RIG_BIN="$here/build/bin"
state="$here/build/demo-state"
rig() { bash scripts/rig.sh "$@"; }

stage="$here/build/stage"
# The probes run in a network namespace of their own: the token service
# daemon and the UI server they start listen on abstract socket names, which
# are one per namespace, so other sessions' daemons and UI servers stay out
# of the demo.

# The token service daemon the demo's client library starts from the staged tree.
stop_daemons() {
  local pids
  pids=$(pgrep -f "^$stage/files/pcsc/KQTokenServer" || true)
  [[ -z "$pids" ]] || kill $pids 2>/dev/null || true
}
# The X server of the signing step and the UI server it caused (started on
# demand from the staged tree, it would stay for its idle time).
xvfb_pid=""
stop_pids() {
  [[ $# -gt 0 ]] || return 0
  kill "$@" 2>/dev/null || true
  for _ in {1..50}; do
    kill -0 "$@" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}
ui_servers() {
  local pid
  [[ -n ${DISPLAY:-} ]] || return 0
  for pid in $(pgrep -x KQUIServer_kmpv || true); do
    if [[ $(readlink -f "/proc/$pid/exe" 2>/dev/null) == "$stage/files/tools/KQUIServer_kmpv" ]] ||
      tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "DISPLAY=$DISPLAY"; then
      echo "$pid"
    fi
  done
}
stop_display() {
  [[ -n $xvfb_pid ]] || return 0
  stop_pids $(ui_servers)
  stop_pids "$xvfb_pid"
  xvfb_pid=""
}
cleanup() {
  stop_display
  stop_daemons
  rig down "$state" >/dev/null 2>&1 || true
}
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
unshare --net -- "$KQ_RIG_BIN/kqstackprobe" "$stage/files/lib" "$out/demo-cert.der" "$out"
echo
echo "== the certificates read back from the keys, as openssl reads them:"
for cert in "$out"/key-*.der; do
  echo "$(basename "$cert"): $(openssl x509 -inform DER -in "$cert" -noout -subject)"
  cmp -s "$cert" "$out/demo-cert.der" && echo "  identical to the certificate written"
done
echo
echo "== the bank interface library: its version, status texts, installation check, the keys by serial:"
stop_daemons
# Into a file, not a pipe: the token service daemon started on demand keeps
# the probe's output open. The token manager's binder notes each library it
# opens ("dlopen ..."): left out here.
if ! unshare --net -- "$KQ_RIG_BIN/kqbankprobe" "$stage/files/lib" >"$out/bank.out" 2>&1; then
  cat "$out/bank.out" >&2
  echo "demo: the bank library probe failed" >&2
  exit 1
fi
grep -v '^dlopen ' "$out/bank.out"
stop_daemons
echo
echo "== a signature on key 1, the PINs typed into the UI server's dialogs, checked by openssl:"
rm -f "$state/xvfb.display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$state/xvfb.display" \
  >"$state/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in {1..100}; do
  [[ -s $state/xvfb.display ]] && break
  sleep 0.1
done
if [[ ! -s $state/xvfb.display ]]; then
  echo "demo: Xvfb did not start (see $state/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$state/xvfb.display")"

# The new user PIN, typed into the set-PIN and the verify dialog.
pin=kX7mV3
stop_daemons
coproc SIGN {
  exec unshare --net -- "$KQ_RIG_BIN/kqsignprobe" "$stage/files/lib" "$out" 2>"$out/sign.err"
}
sign_pid=$SIGN_PID
exec {sign_out}<&"${SIGN[0]}"
# The probe says which dialog comes before it calls; no line for a minute
# means a dialog nobody answers. The token service daemon it starts keeps
# its output open: the probe's end is its exit, not the end of the output.
answer() {
  if ! bash scripts/ui-answer.sh -t 30 "$@"; then
    kill "$sign_pid" 2>/dev/null || true
  fi
}
idle=0
ended=0
while true; do
  got=0
  IFS= read -r -t 1 -u "$sign_out" line || got=$?
  if ((got > 128)); then
    # Once it has ended, one more quiet second: its last lines are read.
    if ! kill -0 "$sign_pid" 2>/dev/null; then
      ((ended++ == 0)) || break
      continue
    fi
    if ((++idle >= 60)); then
      echo "  (nothing from the probe for a minute: stopped)"
      kill "$sign_pid" 2>/dev/null || true
      break
    fi
    continue
  fi
  ((got == 0)) || break
  idle=0
  case "$line" in
    "dialog: set") echo "  -> set-PIN dialog: typing the new PIN twice"; answer set "$pin" ;;
    "dialog: verify") echo "  -> verify dialog: typing the PIN"; answer pin "$pin" ;;
    *) echo "$line" ;;
  esac
done
exec {sign_out}<&-
status=0
wait "$sign_pid" || status=$?
stop_display
if ((status != 0)); then
  cat "$out/sign.err" >&2
  echo "demo: the signature step failed (exit $status)" >&2
  exit 1
fi
openssl pkey -pubin -inform DER -in "$out/public.der" -out "$out/public.pem"
echo "openssl dgst -sha256 -verify public.pem -signature signature.bin message.txt:"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"
echo
echo "== the same signature as the bank library's PKCS#7 (detached, SHA-256), certified by a test CA:"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/ca-key.pem" -subj "/C=CN/O=KQ demo CA/CN=KQ demo root" \
  -days 30 -out "$out/ca.pem" 2>/dev/null
# openssl needs a request to issue from; its key is replaced by the key's own.
openssl req -new -newkey rsa:2048 -nodes -keyout "$out/placeholder-key.pem" \
  -subj "/C=CN/O=Bank/OU=Retail/CN=KQ demo signer" -out "$out/signer.csr" 2>/dev/null
openssl x509 -req -in "$out/signer.csr" -force_pubkey "$out/public.pem" -CA "$out/ca.pem" \
  -CAkey "$out/ca-key.pem" -set_serial 0x2026121801 -days 30 -outform DER -out "$out/signer.der" 2>/dev/null
"$KQ_RIG_BIN/kqdertool" pkcs7 --cert "$out/signer.der" --sig "$out/signature.bin" \
  --data "$out/message.txt" --mode detached --hash sha256 --out "$out/message.p7s"
echo "openssl cms -verify -binary -inform DER -in message.p7s -content message.txt -CAfile ca.pem:"
openssl cms -verify -binary -inform DER -in "$out/message.p7s" -content "$out/message.txt" \
  -CAfile "$out/ca.pem" -purpose any -out /dev/null
