#!/bin/sh
# Screenshots of the server console under a display of its own: the main window disconnected and
# connected (groups, users, profiles pages) and the user dialog, as PNG files.
# Usage: console-screenshots.sh <console_window_tests program> <output folder>
set -eu
program=$1
out=$2
mkdir -p "$out"
TAVREL_SCREENSHOT_DIR="$out" "$(dirname "$0")/with-xvfb.sh" "$program" --gtest_filter='*Screenshots*'
ls "$out"/*.png
