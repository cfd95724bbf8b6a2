#!/usr/bin/env bash
# Builds the system and starts the server with its data in data/server of the checkout. Where a
# display exists, it also starts a client (data/client) logged on to that server, and stops the
# server once the client has exited (a client minimized by its close box still runs); Ctrl-C or
# SIGTERM ends both. Without a display the server runs in the foreground until Ctrl-C or SIGTERM.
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
log="$root/data/server/TavrelS.log"

# Shows in the terminal what the server says about its ports: once it has started, where it
# listens, or the warning of each port it could not take (another program may hold it as the
# local port of an outgoing connection); it keeps trying those and says when it serves one.
report_ports() {
  local pid=$1 from=$2 seen
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2>/dev/null || return 0
    tail -c +"$from" "$log" 2>/dev/null | grep -q "Tavrel Server has started\." && break
    sleep 0.1
  done
  seen=$(stat -c %s "$log")
  head -c "$seen" "$log" | tail -c +"$from" | sed -n 's/\r$//; s/^\[[^]]*\] //; /^Warning: \|^SERVER: /p'
  ss -Hltnp 2>/dev/null | awk -v me="pid=$pid," 'index($0, me) { print "Listening on " $4 }' || true
  # What clients on the LAN give is an address of this machine's interfaces (IPv4: the server
  # listens on no other): the "SERVER:" lines name the host name's, which may be loopback.
  local lan
  lan=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$' | paste -sd ' ') || true
  if [[ -n $lan ]]; then
    echo "Clients on the LAN give the server's address as: $lan"
  else
    echo "This machine has no LAN address: only clients on it reach the server (127.0.0.1)."
  fi
  tail -c +$((seen + 1)) --pid="$pid" -F "$log" 2>/dev/null |
    sed -un 's/\r$//; s/^\[[^]]*\] //; /^Warning: \|^Tavrel Server enabled /p'
}

from=$(( $(stat -c %s "$log" 2>/dev/null || echo 0) + 1 ))
"$server" "/DATA=$root/data/server" &
server_pid=$!
report_ports "$server_pid" "$from" &

if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} || ! -x $client || ! -x $folder_tool ]]; then
  trap 'kill -TERM "$server_pid" 2>/dev/null' INT TERM
  status=0
  wait "$server_pid" || status=$?
  # A stop signal interrupts the first wait; the second waits for the server to finish.
  wait "$server_pid" 2>/dev/null || true
  exit "$status"
fi

trap 'kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT
# The client's folder holds its tables and a location for this server; made once.
[[ -e $root/data/client ]] || "$folder_tool" "$root/data/client" 127.0.0.1 "$client" >/dev/null
echo "Server running (log: data/server/TavrelS.log); starting the client."
echo "The run ends when the client exits (its close box asks; No exits) or with Ctrl-C here."
XDG_CONFIG_HOME="$root/data/client/config" TAVREL_LOCK_DIR="$root/data/client/locks" \
  "$root/data/client/program/Tavrel" &
client_pid=$!
# A stop signal to this script reaches the client too, which then exits without asking, and
# not only the server.
trap 'kill -TERM "$client_pid" 2>/dev/null' INT TERM
wait "$client_pid" || true
# A stop signal interrupts the first wait; the second waits for the client to finish.
wait "$client_pid" 2>/dev/null || true
