#!/usr/bin/env bash
# Runs the walk-through of the README's "The first hour" as written, twice in a row, against the
# built server, in a network namespace of its own: with only the loopback interface ("loopback"),
# or with a LAN address beside it ("lan"). Passes when each time the headless client's history
# shows the message, the SDK example gets its answer (not in a sanitizer build, whose library a
# plain program cannot link) and the walk-through's cleanup leaves nothing it made behind.
#   readme_walkthrough.sh <source-dir> <build-dir> loopback|lan
# Exits 77 (skipped) where no network namespace can be made.
set -euo pipefail
source_dir=$1 build_dir=$2 mode=$3

if [[ -z ${TAVREL_WALKTHROUGH_INSIDE:-} ]]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "No network namespace can be made here (unshare -rn); skipped."
    exit 77
  fi
  TAVREL_WALKTHROUGH_INSIDE=1 exec unshare -rn "$0" "$@"
fi

ip link set lo up
if [[ $mode == lan ]]; then
  # A veth pair whose other end stays in the namespace: an interface that is up with an address.
  if ! ip link add lan0 type veth peer name lan1 2>/dev/null; then
    echo "No virtual Ethernet pair can be made here; skipped."
    exit 77
  fi
  ip addr add 10.77.0.2/24 dev lan0
  ip link set lan1 up
  ip link set lan0 up
fi
echo "Interfaces:"
ip -br addr

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-walkthrough.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ln -s "$build_dir" "$work/build"
ln -s "$source_dir/sdk" "$work/sdk"
export TAVREL_LOCK_DIR=$work/server-locks
mkdir -p "$work/server" "$TAVREL_LOCK_DIR" "$work/tmp"

# The walk-through's commands: the indented lines of the section, continuation lines joined; its
# folders in /tmp move into this run's folder. Whatever starts the server is left to this script.
commands=$(awk '
  /^## / { inside = ($0 == "## The first hour") ; next }
  inside && /^    / { print substr($0, 5) }' "$source_dir/README.md" |
  sed -e ':join' -e '/\\$/{N;s/\\\n *//;b join' -e '}' |
  grep -v -e '^scripts/run\.sh' -e 'server/TavrelS' |
  sed -e "s#/tmp/#$work/tmp/#g")
if grep -q '^TAVREL_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  commands=$(grep -v -e '^cmake ' -e 'tavrel_sdk_example' <<<"$commands")
fi
query=$(grep '^sqlite3 ' <<<"$commands" || true)
cleanup_line=$(grep '^kill %1' <<<"$commands" || true)
if [[ -z $query ]] || ! grep -q -- '/MESSAGE=' <<<"$commands" || [[ -z $cleanup_line ]]; then
  echo "The README's walk-through has no message exchange, history query and cleanup to run:"
  echo "$commands"
  exit 1
fi
echo "Commands:"
echo "$commands"

"$build_dir/server/TavrelS" "/DATA=$work/server" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 600); do
  grep -q "Tavrel Server has started\." "$work/server/TavrelS.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Tavrel Server has started\." "$work/server/TavrelS.log" 2>/dev/null; then
  echo "The server did not start:"
  cat "$work/server.out" "$work/server/TavrelS.log" 2>/dev/null || true
  exit 1
fi

# The commands in their order as one shell would run them, twice; background clients end with
# it. After a client started in the background the reader waits, as the README says, until the
# server has it online; the history query is repeated until the message is in (a person is
# slower than this script). Each wait is bounded. After each pass the cleanup must have removed
# everything the pass made.
server_log=$work/server/TavrelS.log
{
  echo 'set -euo pipefail'
  echo 'trap '\''kill $(jobs -p) 2>/dev/null || true; wait'\'' EXIT'
  echo 'for pass in 1 2; do'
  echo 'echo "== pass $pass"'
  echo 'deadline=$((SECONDS + 120))'
  while IFS= read -r line; do
    if [[ $line == sqlite3\ * ]]; then
      echo 'until out=$('"$line"' 2>&1) && grep -q "Hello" <<<"$out" || (( SECONDS > deadline )); do sleep 0.2; done'
      echo 'echo "$out"'
      echo 'grep -q "Hello" <<<"$out"'
      continue
    fi
    [[ $line == *'&' ]] && echo "online=\$(grep -c ' user online\.' '$server_log' || true)"
    echo "$line"
    if [[ $line == *'&' ]]; then
      echo "until (( \$(grep -c ' user online\.' '$server_log' || true) > online )) || (( SECONDS > deadline )); do sleep 0.1; done"
    fi
  done <<<"$commands"
  echo 'left=$(ls -A "'"$work/tmp"'")'
  echo '[[ -z $left && ! -e $HOME/tavrel-sdk ]] || { echo "The cleanup left: $left $(ls -d "$HOME/tavrel-sdk" 2>/dev/null)"; exit 1; }'
  echo 'done'
} >"$work/walkthrough.sh"

status=0
(cd "$work" && bash walkthrough.sh) || status=$?
show_logs() {
  for log in "$work"/tmp/*/program/*.log "$work/server/TavrelS.log"; do
    [[ -f $log ]] || continue
    echo "---- $log"
    tail -n 40 "$log"
  done
}
if ((status != 0)); then
  echo "The walk-through failed (exit $status)."
  show_logs
  exit 1
fi
echo "The walk-through exchanged the message twice, its cleanup removing what it made."
