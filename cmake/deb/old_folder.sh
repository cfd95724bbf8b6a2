# Empties a program folder an earlier version kept below /opt, of what dpkg did not install
# there: root's files go beside the program, where the programs look for them now, each other
# user's to <kept>/<user>, readable by that user only. Nothing is deleted: what cannot move
# without replacing a file stays where it was, and every move or stay is said.
move_old_folder() {
  package=$1 old=$2 folder=$3 kept=$4
  if [ ! -d "$old" ] || [ -L "$old" ]; then
    return 0
  fi
  for file in "$old"/* "$old"/.[!.]*; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    name=${file##*/}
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
    if [ "$owner" = root ] && [ ! -L "$file" ]; then
      chgrp root "$file" && chmod go-w,-s,-t "$file" || true
    fi
    if mv "$file" "$target/"; then
      echo "$package: moved $file to $target"
    else
      echo "$package: kept $file where it is (it could not be moved to $target)"
    fi
  done
  # What stays is nobody's to add to any more.
  if ! rmdir "$old" 2>/dev/null; then
    chown root:root "$old"
    chmod g-s,-t "$old"
    chmod 0755 "$old"
  fi
  rmdir "${old%/*}" 2>/dev/null || true
}
