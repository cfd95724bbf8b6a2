#!/bin/sh
# The desktop entries the packages install, as desktop-file-validate reads them: no error, no
# warning and no hint (one main category each, so that a menu lists the program once).
#   desktop_entries_test.sh <folder of the built entries (one folder a package)>
set -eu
if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is not installed (scripts/install-deps.sh --test)"
  exit 1
fi
found=0
status=0
for entry in "$1"/*/*.desktop; do
  [ -e "$entry" ] || continue
  found=$((found + 1))
  said=$(desktop-file-validate "$entry" 2>&1) || status=1
  if [ -n "$said" ]; then
    echo "$said"
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no desktop entries in $1"
  exit 1
fi
echo "$found desktop entries checked"
exit $status
