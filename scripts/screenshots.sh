#!/bin/sh
# Opens each client dialog with sample content on a private Xvfb display and writes one PNG
# per window into build/screenshots/ (or the folder given as the first argument).
#   scripts/screenshots.sh [output folder] [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/screenshots}
build=${2:-$here/build}
tool=$build/tests/client/windows/window_screenshots
if [ ! -x "$tool" ]; then
  echo "build the tool first: ninja -C $build window_screenshots" >&2
  exit 2
fi
mkdir -p "$out"
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT INT TERM
read -r number <&3
status=0
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$tool" "$out" || status=$?
exit $status
