#!/bin/sh
# Screenshots of the server console under a display of its own: the main window disconnected and
# connected (groups, users, profiles pages) and the user dialog, as PNG files.
# Usage: console-screenshots.sh <console_window_tests program> <output folder>
set -eu
program=$1
out=$2
mkdir -p "$out"
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r display <"$fifo"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb TAVREL_SCREENSHOT_DIR="$out" "$program" --gtest_filter='*Screenshots*'
ls "$out"/*.png
