#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configure and build the tree into DIR.
#
# The libraries' directories point at DIR's staged install tree (DIR/stage),
# so the bank interface library loads the token manager and its neighbours
# that this build staged. A production build passes its own, e.g.
# -DKQ_INSTALL_ROOT=/opt/apps/kq-usbkey
# -DKQ_BANK_PRODUCT_LIB_DIR=/usr/lib/VoraxData_V5/KMPV_5.1/lib/ (the options
# given here come after these and win).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "$1"); shift
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKQ_INSTALL_ROOT="$dir/stage" -DKQ_BANK_PRODUCT_LIB_DIR="$dir/stage/files/lib/" \
  "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
