#!/usr/bin/env bash
# What each built program does with the switches people type for help or the version: "--help"
# and "-h" print its manual page's synopsis, "--version" the version the page names (exit 0, on
# standard output); a switch it does not know in those forms is refused with the synopsis on
# standard error and exit 2. Whatever it answers, the program, copied into a folder of its own
# and run without a display, ends at once and leaves its folder, its home and its other folders
# as they were: it started nothing.
#   help_test.sh <folder of the built pages (NAME.SECTION.gz)> <NAME=program>...
set -uo pipefail
pages=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-help.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Each case: the argument, the exit code, and what the program prints where: "usage" the synopsis
# on standard output, "version" its name and version there, "refusal" a line naming the argument
# and the synopsis on standard error, nothing on standard output.
cases=(
  "--help 0 usage"
  "-h 0 usage"
  "--version 0 version"
  "--x 2 refusal"
  "-x 2 refusal"
  "/? 2 refusal"
  "/HELP 2 refusal"
  "-help 2 refusal"
  "--help=1 2 refusal"
  "--bogus 2 refusal"
)

# The words of the page's synopsis, the program's name left out, each on a line.
synopsis_words() {
  gzip -dc "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -v '^\.' | sed -E 's/\\f[BIRP]//g; s/\\-/-/g' |
    tr -s ' \t' '\n' | sed '/^$/d' || true
}
# The words of a printed usage up to the summary line ("<name>: ..."), "Usage:" and the program's
# name left out, each on a line; in the shell itself, as everything run for each case is.
usage_words() {
  local name=$1 line word started=0 words=()
  while IFS= read -r line; do
    if ((!started)); then
      [[ $line == "Usage: "* ]] || continue
      started=1
      line=${line#Usage: }
    elif [[ $line != " "* ]]; then
      break
    fi
    read -ra words <<<"$line"
    for word in "${words[@]}"; do [[ $word == "$name" ]] || printf '%s\n' "$word"; done
  done <<<"$2"
}
# The version of the page's title line: .TH NAME SECTION "" "Tavrel VERSION" "Tavrel".
page_version() {
  gzip -dc "$1" | sed -n -E 's/^\.TH .*"Tavrel ([^"]+)" "Tavrel"$/\1/p' | head -n 1
}
# Adds to `left` the entries of a folder, dot files too, but those named after it, each after
# the prefix and on a line of its own; nothing is run for it.
leftovers() {
  local folder=$1 prefix=$2 entry base
  shift 2
  for entry in "$folder"/* "$folder"/.*; do
    base=${entry##*/}
    [[ -e $entry || -L $entry ]] || continue
    [[ $base == . || $base == .. || " $* " == *" $base "* ]] && continue
    left+=$prefix$base$'\n'
  done
}

failed=0
fail() {
  echo "FAIL $*" >&2
  failed=1
}
for entry in "$@"; do
  name=${entry%%=*}
  program=${entry#*=}
  pages_of=("$pages/$name".*.gz)
  page=${pages_of[0]}
  [[ -f $page ]] || { fail "$name: no manual page"; continue; }
  version=$(page_version "$page")
  [[ -n $version ]] || fail "$name: its page's title line names no version"
  synopsis=$(synopsis_words "$page")
  # The program in a folder of its own, copied once; each case starts it with empty folders.
  folder=$work/$name
  mkdir -p "$folder/program"
  cp "$program" "$folder/program/$name"
  n=0
  for case in "${cases[@]}"; do
    read -r asked code shows <<<"$case"
    n=$((n + 1))
    run=$folder/$n
    (umask 077 && mkdir -p "$run/home" "$run/tmp" "$run/locks" "$run/runtime")
    (cd "$run/tmp" && exec timeout 20 env -i PATH=/usr/bin:/bin HOME="$run/home" TMPDIR="$run/tmp" \
      XDG_RUNTIME_DIR="$run/runtime" TAVREL_LOCK_DIR="$run/locks" "$folder/program/$name" "$asked" \
      >"$run/stdout" 2>"$run/stderr")
    got=$?
    out=$(<"$run/stdout")
    err=$(<"$run/stderr")
    if ((got != code)); then
      fail "$name $asked: exit $got, not $code"
      echo "$err" >&2
      continue
    fi
    case $shows in
      usage) printed=$out ;;
      refusal) printed=${err#*$'\n'} ;;
      version) printed= ;;
    esac
    if [[ $shows == version ]]; then
      [[ $out == "$name $version" ]] || fail "$name $asked: printed \"$out\", not \"$name $version\""
    elif [[ ${printed%%$'\n'*} != "Usage: $name"* ]]; then
      fail "$name $asked: no usage line on standard $([[ $shows == usage ]] && echo output || echo error):"
      echo "$out$err" >&2
    elif [[ $(usage_words "$name" "$printed") != "$synopsis" ]]; then
      fail "$name $asked: the usage (<) and the page's synopsis (>) differ:"
      diff <(usage_words "$name" "$printed") <(echo "$synopsis") >&2
    fi
    if [[ $shows == refusal ]]; then
      [[ -z $out ]] || fail "$name $asked: refused, and printed on standard output: $out"
      [[ ${err%%$'\n'*} == "$name: unknown switch $asked" ]] ||
        fail "$name $asked: the refusal does not name the switch: ${err%%$'\n'*}"
    fi
    left=
    for sub in home tmp locks runtime; do leftovers "$run/$sub" "./$sub/"; done
    leftovers "$run" ./ home tmp locks runtime stdout stderr
    leftovers "$folder/program" ./program/ "$name"
    [[ -z $left ]] || fail "$name $asked: it made files:"$'\n'"$left"
  done
done
(($# > 0)) || { echo "FAIL no program given" >&2; exit 1; }
echo "$# programs checked, ${#cases[@]} switches each"
exit "$failed"
