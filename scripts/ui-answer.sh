#!/usr/bin/env bash
# Answers the UI server's dialog on $DISPLAY the way a user would, with
# xdotool (keys through the XTEST extension, as from a keyboard):
#
#   ui-answer.sh [-p PID | -n NAME] [-t SECONDS] pin PIN
#   ui-answer.sh [-p PID | -n NAME] [-t SECONDS] press
#   ui-answer.sh [-p PID | -n NAME] [-t SECONDS] change OLD NEW
#   ui-answer.sh [-p PID | -n NAME] [-t SECONDS] set NEW
#   ui-answer.sh [-p PID | -n NAME] [-t SECONDS] choose N
#
#   pin PIN         types PIN into the focused field of the window, then Return
#   press           presses space, which clicks the focused button
#   change OLD NEW  change-PIN dialog (fields old, new, confirm): types OLD,
#                   Tab, NEW, Tab, NEW, then Return
#   set NEW         set-PIN dialog (fields new, confirm): types NEW, Tab, NEW,
#                   then Return
#   choose N        list dialog (list, OK, Cancel): N times Down moves the
#                   selection from the first entry to entry N (0 = first),
#                   then Tab to OK and space presses it
#
# The window is the visible window of process PID, or else the visible
# window whose name or class matches NAME (default KQUIServer_kmpv, the
# class Qt gives the server's windows). The script waits up to SECONDS
# (default 10) for it to appear. Exit status: 0 done, 1 no such window or
# xdotool failed, 2 wrong usage.
#
# For tests and demos: a PIN on the command line is visible to ps.
set -euo pipefail

usage() {
    echo "usage: ui-answer.sh [-p PID | -n NAME] [-t SECONDS]" \
        "pin PIN | press | change OLD NEW | set NEW | choose N" >&2
    exit 2
}

pid=""
name="KQUIServer_kmpv"
limit=10
while getopts "p:n:t:" opt; do
    case "$opt" in
        p) pid=$OPTARG ;;
        n) name=$OPTARG ;;
        t) limit=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ $limit =~ ^[0-9]+$ ]] || usage
[[ -z $pid || $pid =~ ^[0-9]+$ ]] || usage

case "${1:-}" in
    pin) [[ $# -eq 2 ]] || usage; action=pin ;;
    press) [[ $# -eq 1 ]] || usage; action=press ;;
    change) [[ $# -eq 3 ]] || usage; action=change ;;
    set) [[ $# -eq 2 ]] || usage; action=set ;;
    # Bounded, so that a typo cannot keep the keyboard busy for minutes.
    choose) [[ $# -eq 2 && $2 =~ ^[0-9]{1,4}$ ]] || usage; action=choose ;;
    *) usage ;;
esac

if [[ -z ${DISPLAY:-} ]]; then
    echo "ui-answer.sh: DISPLAY is not set" >&2
    exit 1
fi
if ! command -v xdotool >/dev/null 2>&1; then
    echo "ui-answer.sh: xdotool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

# The last visible window found: the dialog the server shows on top of
# whatever else it has on screen.
find_window() {
    if [[ -n $pid ]]; then
        xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1
    else
        xdotool search --onlyvisible "$name" 2>/dev/null | tail -n 1
    fi
}

deadline=$((SECONDS + limit))
window=$(find_window || true)
while [[ -z $window ]]; do
    if ((SECONDS >= deadline)); then
        if [[ -n $pid ]]; then which="process $pid"; else which="\"$name\""; fi
        echo "ui-answer.sh: no visible window of $which on $DISPLAY" >&2
        exit 1
    fi
    sleep 0.1
    window=$(find_window || true)
done

# No window manager under Xvfb: give the window the keyboard focus
# directly (activation would need one). The window may vanish meanwhile:
# do not wait for its focus for ever.
if ! timeout 5 xdotool windowraise "$window" windowfocus --sync "$window"; then
    echo "ui-answer.sh: cannot focus window $window" >&2
    exit 1
fi

# A character the keyboard map lacks (é) is typed through a keycode that
# xdotool binds to it for the length of the delay; a client that reads the
# map later (a busy one) loses the character. 150 ms keeps the binding long
# enough even under load.
type_text() {
    xdotool type --delay 150 -- "$1"
}

case "$action" in
    pin)
        type_text "$2"
        xdotool key Return
        ;;
    press)
        xdotool key space
        ;;
    change)
        type_text "$2"
        xdotool key Tab
        type_text "$3"
        xdotool key Tab
        type_text "$3"
        xdotool key Return
        ;;
    set)
        type_text "$2"
        xdotool key Tab
        type_text "$2"
        xdotool key Return
        ;;
    choose)
        # 10#: a leading zero is not octal.
        for ((i = 0; i < 10#$2; ++i)); do
            xdotool key Down
        done
        xdotool key Tab space
        ;;
esac
