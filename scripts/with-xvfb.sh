#!/bin/sh
# Runs a command on an X server of its own: Xvfb picks a free display number (-displayfd),
# listens on no TCP port and ends with the command, whose exit status this script returns.
#   scripts/with-xvfb.sh program [arguments...]
set -eu
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT INT TERM
read -r number <&3
status=0
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit $status
