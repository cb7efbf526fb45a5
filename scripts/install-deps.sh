#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Quick when everything is present: apt is only called for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libpcsclite-dev pcscd
  libssl-dev openssl
  qtbase5-dev qttools5-dev-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xdotool
  fonts-wqy-microhei
  python3 util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Installing pcscd may start the system's own daemon through its socket unit
# on machines with systemd; the rig never uses it, and it must not hold the
# reader drivers' attention, so leave it alone rather than stop it.
exit 0
