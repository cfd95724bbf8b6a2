# Empties a program folder an earlier version kept below /opt, of what dpkg did not install
# there: root's files go beside the program, where the programs look for them now, each other
# user's to <kept>/<user>, readable by that user only. Only regular files move, one by one, each
# under its own name: a folder, a link or any other entry stays where it is, as does a file
# that cannot move without replacing one. Nothing is deleted, and every move or stay is said.
move_old_folder() {
  package=$1 old=$2 folder=$3 kept=$4
  if [ ! -d "$old" ] || [ -L "$old" ]; then
    return 0
  fi
  # Nobody but root changes the folder from here on, so no entry is swapped while it moves.
  chown root:root "$old" || true
  chmod g-ws,o-w,-t "$old" || true
  # Every name: those beginning with "." and with ".." too.
  for file in "$old"/* "$old"/.[!.]* "$old"/..?*; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    name=${file##*/}
    if [ -L "$file" ] || [ ! -f "$file" ]; then
      echo "$package: kept $file where it is (not a regular file)"
      continue
    fi
    # A second name of the file may lie anywhere, a file of the system's among them.
    if [ "$(stat -c %h "$file")" != 1 ]; then
      echo "$package: kept $file where it is (it has other names)"
      continue
    fi
    owner=$(stat -c %U "$file")
    if [ "$owner" = root ]; then
      target=$folder
    else
      target=$kept/$owner
      mkdir -p "$target"
      chmod 0755 "$kept"
      chown "$owner" "$target" 2>/dev/null || true
      chmod 0700 "$target"
    fi
    if [ -e "$target/$name" ] || [ -L "$target/$name" ]; then
      echo "$package: kept $file where it is ($target has a file of that name)"
      continue
    fi
    # In the program folder only root writes.
    if [ "$owner" = root ]; then
      chgrp root "$file" && chmod go-w,-s,-t "$file" || true
    fi
    # Under its own name, never into a folder of that name, and never over a file.
    mv -n -T -- "$file" "$target/$name" 2>/dev/null || true
    if [ -e "$file" ] || [ -L "$file" ]; then
      echo "$package: kept $file where it is (it could not be moved to $target)"
    else
      echo "$package: moved $file to $target"
    fi
  done
  if ! rmdir "$old" 2>/dev/null; then
    chmod 0755 "$old" || true
  fi
  rmdir "${old%/*}" 2>/dev/null || true
}
