#!/bin/sh
# The upgrade's emptying of an earlier program folder, on folders of its own: root's regular
# files move one by one (names beginning with "." and ".." too), another user's go to its kept
# folder, and a folder, a link, a file with another name and a clashing name stay, each named.
# Needs root (it hands files to another user); skipped otherwise.
set -eu
[ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 || { echo "needs root and the account nobody"; exit 77; }
. "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
old=$work/opt/tavrel/server folder=$work/lib/server kept=$work/kept
mkdir -p "$old/plugins" "$folder"
echo root >"$old/TavrelS.log"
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

out=$(move_old_folder tavrel-server "$old" "$folder" "$kept")
fail() {
  echo "FAILED: $1"
  echo "$out"
  exit 1
}
[ "$(cat "$folder/TavrelS.log")" = root ] || fail "root's file beside the programs"
[ -f "$folder/.hidden" ] && [ -f "$folder/..dots" ] || fail "names beginning with . and .."
[ ! -e "$folder/plugins" ] && [ -f "$old/plugins/libplant.so" ] || fail "a folder stays where it is"
[ "$(cat "$kept/nobody/notes")" = mine ] || fail "another user's file in its kept folder"
[ -L "$old/link" ] && [ ! -e "$folder/link" ] && [ ! -L "$folder/link" ] || fail "a link stays"
[ -f "$old/hardlinked" ] && [ ! -e "$folder/hardlinked" ] || fail "a file with another name stays"
[ "$(cat "$folder/clash")" = package ] && [ "$(cat "$old/clash")" = old ] || fail "no file is replaced"
[ "$(stat -c %U:%a "$old")" = root:755 ] || fail "what stays is root's alone"
for said in "moved $old/..dots to $folder" "moved $old/notes to $kept/nobody" \
  "kept $old/plugins where it is (not a regular file)" "kept $old/link where it is (not a regular file)" \
  "kept $old/hardlinked where it is (it has other names)" "kept $old/clash where it is ($folder has a file of that name)"; do
  case $out in
    *"$said"*) ;;
    *) fail "not said: $said" ;;
  esac
done
echo "$out"
