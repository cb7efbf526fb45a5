#!/bin/sh
# Starts the UI server of this directory in the background, with this
# directory as its working directory, and returns at once. The UI client
# library runs this script when nobody answers on the UI server's socket.
dir=$(cd "$(dirname "$0")" && pwd) || exit 1
server="$dir/KQUIServer_kmpv"
if [ ! -f "$server" ] || [ ! -x "$server" ]; then
    echo "ui.sh: no UI server to start: $server is missing or not executable" >&2
    exit 1
fi
cd "$dir" || exit 1
# A session of its own: the server outlives the caller and its terminal.
if command -v setsid >/dev/null 2>&1; then
    setsid "$server" </dev/null >/dev/null 2>&1 &
else
    "$server" </dev/null >/dev/null 2>&1 &
fi
exit 0
