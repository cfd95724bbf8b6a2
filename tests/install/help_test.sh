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
  zcat "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -v '^\.' | sed -E 's/\\f[BIRP]//g; s/\\-/-/g' | tr -s ' \t' '\n' |
    sed '/^$/d' || true
}
# The words of a printed usage up to the summary line, "Usage:" and the program's name left out.
usage_words() {
  sed -n '/^Usage: /,/^[^ ].*: /p' <<<"$2" | sed '$d' | sed -E 's/^Usage: //' | tr -s ' \t' '\n' | sed "/^$/d; /^$1\$/d" || true
}
# The version of the page's title line: .TH NAME SECTION "" "Tavrel VERSION" "Tavrel".
page_version() {
  zcat "$1" | sed -n -E 's/^\.TH .*"Tavrel ([^"]+)" "Tavrel"$/\1/p' | head -n 1
}

failed=0
fail() {
  echo "FAIL $*" >&2
  failed=1
}
for entry in "$@"; do
  name=${entry%%=*}
  program=${entry#*=}
  page=$(ls "$pages/$name".*.gz 2>/dev/null | head -n 1)
  [[ -n $page ]] || { fail "$name: no manual page"; continue; }
  version=$(page_version "$page")
  [[ -n $version ]] || fail "$name: its page's title line names no version"
  n=0
  for case in "${cases[@]}"; do
    read -r asked code shows <<<"$case"
    n=$((n + 1))
    run=$work/$name.$n
    mkdir -p "$run/program" "$run/home" "$run/tmp" "$run/locks" "$run/runtime"
    chmod 700 "$run/runtime"
    cp "$program" "$run/program/$name"
    (cd "$run/tmp" && exec timeout 20 env -i PATH=/usr/bin:/bin HOME="$run/home" TMPDIR="$run/tmp" \
      XDG_RUNTIME_DIR="$run/runtime" TAVREL_LOCK_DIR="$run/locks" "$run/program/$name" "$asked" \
      >"$run/stdout" 2>"$run/stderr")
    got=$?
    out=$(cat "$run/stdout")
    err=$(cat "$run/stderr")
    if ((got != code)); then
      fail "$name $asked: exit $got, not $code"
      echo "$err" >&2
      continue
    fi
    case $shows in
      usage) printed=$out ;;
      refusal) printed=$(sed 1d <<<"$err") ;;
      version) printed= ;;
    esac
    if [[ $shows == version ]]; then
      [[ $out == "$name $version" ]] || fail "$name $asked: printed \"$out\", not \"$name $version\""
    elif [[ $(head -n 1 <<<"$printed") != "Usage: $name"* ]]; then
      fail "$name $asked: no usage line on standard $([[ $shows == usage ]] && echo output || echo error):"
      echo "$out$err" >&2
    elif [[ $(usage_words "$name" "$printed") != "$(synopsis_words "$page")" ]]; then
      fail "$name $asked: the usage (<) and the page's synopsis (>) differ:"
      diff <(usage_words "$name" "$printed") <(synopsis_words "$page") >&2
    fi
    if [[ $shows == refusal ]]; then
      [[ -z $out ]] || fail "$name $asked: refused, and printed on standard output: $out"
      [[ $(head -n 1 <<<"$err") == "$name: unknown switch $asked" ]] ||
        fail "$name $asked: the refusal does not name the switch: $(head -n 1 <<<"$err")"
    fi
    left=$(cd "$run" && find . -mindepth 1 ! -path ./program ! -path "./program/$name" ! -path ./home ! -path ./tmp \
      ! -path ./locks ! -path ./runtime ! -path ./stdout ! -path ./stderr)
    [[ -z $left ]] || fail "$name $asked: it made files:"$'\n'"$left"
  done
done
(($# > 0)) || { echo "FAIL no program given" >&2; exit 1; }
echo "$# programs checked, ${#cases[@]} switches each"
exit "$failed"
