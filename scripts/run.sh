#!/usr/bin/env bash
# Builds the system and starts the server with its data in data/server of the checkout. Where a
# display exists, it also starts a client (data/client) logged on to that server, and stops the
# server when the client closes; otherwise the server runs in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"

server="$root/build/server/TavrelS"
client="$root/build/client/windows/Tavrel"
folder_tool="$root/build/tests/e2e/tavrel_client_folder"
if [[ ! -x $server ]]; then
  echo "The build made no server program at $server." >&2
  exit 1
fi
mkdir -p "$root/data/server"
chmod 700 "$root/data/server"

if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} || ! -x $client || ! -x $folder_tool ]]; then
  exec "$server" "/DATA=$root/data/server"
fi

"$server" "/DATA=$root/data/server" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT
# The client's folder holds its tables and a location for this server; made once.
"$folder_tool" "$root/data/client" 127.0.0.1 "$client" >/dev/null
echo "Server running (log: data/server/TavrelS.log); starting the client."
XDG_CONFIG_HOME="$root/data/client/config" TAVREL_LOCK_DIR="$root/data/client/locks" \
  "$root/data/client/program/Tavrel" || true
