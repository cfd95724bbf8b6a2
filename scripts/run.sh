#!/usr/bin/env bash
# Builds the system and starts the server in ./data of the checkout (and, where a display
# exists, the client).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$root/build"

server="$root/build/server/TavrelS"
if [[ ! -x $server ]]; then
  echo "The server program is not part of this build yet; the protocol library and its tests are." >&2
  exit 0
fi
mkdir -p "$root/data/server"
chmod 700 "$root/data/server"
exec "$server" "/DATA=$root/data/server"
