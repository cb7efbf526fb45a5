#!/bin/sh
# Starts what the token service needs from this directory, each in the
# background in a session of its own with this directory as its working
# directory, and returns at once: the PC/SC daemon (kqpcscd_kmpv, when it is
# installed and not running), then the token service daemon
# (KQTokenServer_kmpv, unless it runs). The bank interface library's
# RepairDriver runs this script when its process check finds either missing.
#
# The token service serves on the abstract socket named after its file plus
# ".socket": a bound name means it runs. (A second daemon would end by itself
# on the bound name anyway; the check only spares the start.)
dir=$(cd "$(dirname "$0")" && pwd) || exit 1
cd "$dir" || exit 1

start() {
    if command -v setsid >/dev/null 2>&1; then
        setsid "$1" </dev/null >/dev/null 2>&1 &
    else
        "$1" </dev/null >/dev/null 2>&1 &
    fi
}

pcscd="$dir/kqpcscd_kmpv"
if [ -f "$pcscd" ] && [ -x "$pcscd" ] && ! pgrep -f "$pcscd" >/dev/null 2>&1; then
    start "$pcscd"
fi

name=KQTokenServer_kmpv
server="$dir/$name"
if [ -r /proc/net/unix ] && grep -q "@$name\.socket\$" /proc/net/unix; then
    exit 0
fi
if [ ! -f "$server" ] || [ ! -x "$server" ]; then
    echo "kqtokenserver.sh: no token service to start: $server is missing or not executable" >&2
    exit 1
fi
start "$server"
exit 0
