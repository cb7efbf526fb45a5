#!/bin/sh
# A fake lsusb for the bank library's tests, installed under the name lsusb
# in a directory a test puts first on PATH. It writes its arguments, one line,
# to the file $FAKE_LSUSB_ARGS and prints the file $FAKE_LSUSB_OUTPUT as
# lsusb's device list.
if [ -n "$FAKE_LSUSB_ARGS" ]; then
    printf '%s\n' "$*" > "$FAKE_LSUSB_ARGS"
fi
if [ -n "$FAKE_LSUSB_OUTPUT" ] && [ -f "$FAKE_LSUSB_OUTPUT" ]; then
    cat "$FAKE_LSUSB_OUTPUT"
fi
exit 0
