# Where root's own file <name> of the <area> program folder (client, console, server) belongs:
# the program's folder below root's data folder (root_data_folder), for a log or table the
# programs now keep there as they do every user's; nothing for any other file. The shared
# MyLocations stays beside the client, which reads it there. These names are the programs' own: no file of a
# package bears such a name.
root_data_program() {
  case $1:$2 in
    *:MyLocations | *:*.lock) ;;
    client:*.log | client:My*) echo Tavrel ;;
    console:*.log | console:My*) echo TavrelCon ;;
    server:TD* | server:TavrelS.log) echo TavrelS ;;
    server:TavrelSV.log | server:TavrelSP.log | server:TavrelSWiz.log) echo "${2%.log}" ;;
  esac
}

# Root's data folder for a program ("Tavrel", "TavrelCon"...), below root's home.
root_data_folder() {
  home=$(getent passwd root | cut -d: -f6)
  echo "${home:-/root}/.local/share/Corvane/$1"
}

# Whether a server runs on the tables of <folder>: it holds the lock there.
server_runs_on() {
  [ -f "$1/TavrelSOneInstance.lock" ] && ! flock -n "$1/TavrelSOneInstance.lock" true 2>/dev/null
}

# Moves a file of root's to <target>/<name>, made 0700 when missing, never over a file; says
# what it did.
move_root_file() {
  package=$1 file=$2 target=$3
  name=${file##*/}
  mkdir -p "$target" && chmod 0700 "$target" || true
  if [ -e "$target/$name" ] || [ -L "$target/$name" ]; then
    echo "$package: kept $file where it is ($target has a file of that name)"
    return 0
  fi
  mv -n -T -- "$file" "$target/$name" 2>/dev/null || true
  if [ -e "$file" ] || [ -L "$file" ]; then
    echo "$package: kept $file where it is (it could not be moved to $target)"
  else
    echo "$package: moved $file to $target"
  fi
}

# Moves root's own logs and tables (root_data_program) that an earlier version kept in the
# <area> program folder to root's data folder, where the programs now look for them; a server's
# tables stay while a server runs on them.
move_root_data() {
  package=$1 folder=$2 area=$3
  [ -d "$folder" ] && [ ! -L "$folder" ] || return 0
  for file in "$folder"/*; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    program=$(root_data_program "$area" "${file##*/}")
    [ -n "$program" ] || continue
    [ "$(stat -c %U "$file")" = root ] && [ "$(stat -c %h "$file")" = 1 ] || continue
    if [ "$program" = TavrelS ] && server_runs_on "$folder"; then
      echo "$package: kept $file where it is (a server runs on it)"
      continue
    fi
    move_root_file "$package" "$file" "$(root_data_folder "$program")"
  done
}

# Empties the <area> program folder an earlier version kept below /opt, of what dpkg did not
# install there: root's own logs and tables (root_data_program) go to root's data folder, root's
# other files beside the program, where the programs look for them now, each other user's to
# <kept>/<user>, readable by that user only. Only regular files move, one by one, each under its
# own name: a folder, a link or any other entry stays where it is, as does a file that cannot
# move without replacing one. Nothing is deleted, and every move or stay is said.
move_old_folder() {
  package=$1 old=$2 folder=$3 kept=$4 area=$5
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
      # In the program folder only root writes, and root's data folder is root's alone.
      chgrp root "$file" && chmod go-w,-s,-t "$file" || true
      program=$(root_data_program "$area" "$name")
      if [ "$program" = TavrelS ] && server_runs_on "$old"; then
        echo "$package: kept $file where it is (a server runs on it)"
        continue
      elif [ -n "$program" ]; then
        move_root_file "$package" "$file" "$(root_data_folder "$program")"
        continue
      fi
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
