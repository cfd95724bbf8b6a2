#!/bin/sh
# The upgrade's emptying of an earlier program folder, on folders of its own: root's logs and
# tables move to root's data folder, root's other regular files beside the programs (names
# beginning with "." and ".." too), another user's to its kept folder, and a folder, a link, a
# file with another name and a clashing name stay, each named. Root's logs and tables an earlier
# version kept beside the programs move to root's data folder too, but a running server's.
# Needs root (it hands files to another user); skipped otherwise.
set -eu
[ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 || { echo "needs root and the account nobody"; exit 77; }
. "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Root's data folder, here rather than in root's home.
root_data_folder() { echo "$work/root-data/$1"; }
old=$work/opt/tavrel/server folder=$work/lib/server kept=$work/kept data=$work/root-data
mkdir -p "$old/plugins" "$folder"
echo root >"$old/TavrelS.log"
echo users >"$old/TDUser"
echo viewer >"$old/TavrelSV.log"
echo dot >"$old/.hidden"
echo dots >"$old/..dots"
echo plant >"$old/plugins/libplant.so"
chown -R nobody "$old/plugins"
echo mine >"$old/notes"
chown nobody "$old/notes"
ln -s /etc/passwd "$old/link"
echo shared >"$work/elsewhere"
ln "$work/elsewhere" "$old/hardlinked"
echo package >"$folder/clash"
echo old >"$old/clash"
chmod 2777 "$old"

out=$(move_old_folder tavrel-server "$old" "$folder" "$kept" server)
fail() {
  echo "FAILED: $1"
  echo "$out"
  exit 1
}
[ "$(cat "$data/TavrelS/TavrelS.log")" = root ] && [ "$(cat "$data/TavrelS/TDUser")" = users ] ||
  fail "root's server tables and log in root's data folder"
[ "$(cat "$data/TavrelSV/TavrelSV.log")" = viewer ] || fail "each companion's log in its own folder"
[ "$(stat -c %a "$data/TavrelS")" = 700 ] || fail "root's data folder is root's alone"
[ ! -e "$folder/TavrelS.log" ] || fail "no log beside the programs"
[ -f "$folder/.hidden" ] && [ -f "$folder/..dots" ] || fail "names beginning with . and .."
[ ! -e "$folder/plugins" ] && [ -f "$old/plugins/libplant.so" ] || fail "a folder stays where it is"
[ "$(cat "$kept/nobody/notes")" = mine ] || fail "another user's file in its kept folder"
[ -L "$old/link" ] && [ ! -e "$folder/link" ] && [ ! -L "$folder/link" ] || fail "a link stays"
[ -f "$old/hardlinked" ] && [ ! -e "$folder/hardlinked" ] || fail "a file with another name stays"
[ "$(cat "$folder/clash")" = package ] && [ "$(cat "$old/clash")" = old ] || fail "no file is replaced"
[ "$(stat -c %U:%a "$old")" = root:755 ] || fail "what stays is root's alone"
for said in "moved $old/..dots to $folder" "moved $old/notes to $kept/nobody" "moved $old/TDUser to $data/TavrelS" \
  "kept $old/plugins where it is (not a regular file)" "kept $old/link where it is (not a regular file)" \
  "kept $old/hardlinked where it is (it has other names)" "kept $old/clash where it is ($folder has a file of that name)"; do
  case $out in
    *"$said"*) ;;
    *) fail "not said: $said" ;;
  esac
done
echo "$out"

# What root's programs kept beside them: the client's logs and tables go, its shared locations
# and the package's files stay; a server's tables stay while a server runs on them.
client=$work/lib/client
mkdir -p "$client"
for file in Tavrel.log MyIdentity MyLocations ONLINE.WAV Tavrel; do echo "$file" >"$client/$file"; done
out=$(move_root_data tavrel-client "$client" client)
[ "$(cat "$data/Tavrel/Tavrel.log")" = Tavrel.log ] && [ "$(cat "$data/Tavrel/MyIdentity")" = MyIdentity ] ||
  fail "root's client log and tables in root's data folder"
[ "$(ls "$client" | tr '\n' ' ')" = "MyLocations ONLINE.WAV Tavrel " ] || fail "the shared locations and the package's files stay"
echo tables >"$folder/TDChat"
: >"$folder/TavrelSOneInstance.lock"
exec 9>"$folder/TavrelSOneInstance.lock"
flock -n 9 || fail "the lock could not be held"
out=$(move_root_data tavrel-server "$folder" server)
[ -f "$folder/TDChat" ] || fail "a running server's tables stay"
case $out in
  *"kept $folder/TDChat where it is (a server runs on it)"*) ;;
  *) fail "not said: kept while running" ;;
esac
exec 9>&-
out=$(move_root_data tavrel-server "$folder" server)
[ "$(cat "$data/TavrelS/TDChat")" = tables ] && [ -f "$folder/TavrelSOneInstance.lock" ] ||
  fail "the tables go once no server runs on them; the lock stays"
echo "$out"
