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
"$here/scripts/with-xvfb.sh" "$tool" "$out"
# The settings dialogs, where their tool is built.
settings=$build/tests/client/windows/settings_dialog_screenshots
if [ -x "$settings" ]; then
  "$here/scripts/with-xvfb.sh" "$settings" "$out"
fi
