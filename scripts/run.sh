#!/usr/bin/env bash
# Builds the system and starts the server in ./data of the checkout (and, where a display
# exists, the client).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"

server="$root/build/server/TavrelS"
if [[ ! -x $server ]]; then
  echo "The build made no server program at $server." >&2
  exit 1
fi
mkdir -p "$root/data/server"
chmod 700 "$root/data/server"
exec "$server" "/DATA=$root/data/server"
