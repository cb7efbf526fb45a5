#!/usr/bin/env bash
# The main job on a machine without hardware: builds the middleware, starts
# the test rig (a private PC/SC daemon with our reader driver) with one
# simulated v3.4 key plugged in, shows the key as the PC/SC layer sees it,
# then as the token manager sees it through the staged install tree
# (libkeycore.so -> libkqkapi.so -> the token service daemon, started on
# demand -> pcscd).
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
rig plug "$state" 1 "${KQ_DEMO_SERIAL:-SIM0001}" >/dev/null
rig start "$state" --owner $$ >/dev/null
eval "export $(rig env "$state")"

echo "== simulated key 1 plugged; what PC/SC sees:"
"$KQ_RIG_BIN/kqpcscprobe" show
echo
echo "== the same key through the token manager, the token service and pcscd:"
stop_daemons
"$KQ_RIG_BIN/kqstackprobe" "$stage/files/lib"
