#!/usr/bin/env bash
# "--help" and "-h" print the switches of the program's manual page and start nothing: each built
# program, copied into a folder of its own and run without a display, ends at once with 0,
# prints "Usage:" and its page's synopsis, and leaves its folder, its home and its other folders
# as they were.
#   help_test.sh <folder of the built pages (NAME.SECTION.gz)> <NAME=program>...
set -uo pipefail
pages=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-help.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The words of the page's synopsis, the program's name left out, each on a line.
synopsis_words() {
  zcat "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -v '^\.' | sed -E 's/\\f[BIRP]//g; s/\\-/-/g' | tr -s ' \t' '\n' |
    sed '/^$/d' || true
}
# The words of the printed usage up to the summary line, "Usage:" and the program's name left out.
usage_words() {
  sed -n '/^Usage: /,/^[^ ].*: /p' <<<"$2" | sed '$d' | sed -E 's/^Usage: //' | tr -s ' \t' '\n' | sed "/^$/d; /^$1\$/d" || true
}

failed=0
for entry in "$@"; do
  name=${entry%%=*}
  program=${entry#*=}
  page=$(ls "$pages/$name".*.gz 2>/dev/null | head -n 1)
  [[ -n $page ]] || { echo "FAIL $name: no manual page" >&2; failed=1; continue; }
  for asked in --help -h; do
    run=$work/$name$asked
    mkdir -p "$run/program" "$run/home" "$run/tmp" "$run/locks" "$run/runtime"
    chmod 700 "$run/runtime"
    cp "$program" "$run/program/$name"
    out=$(cd "$run/tmp" && timeout 20 env -i PATH=/usr/bin:/bin HOME="$run/home" TMPDIR="$run/tmp" \
      XDG_RUNTIME_DIR="$run/runtime" TAVREL_LOCK_DIR="$run/locks" "$run/program/$name" "$asked" 2>"$run/stderr")
    code=$?
    if ((code != 0)); then
      echo "FAIL $name $asked: exit $code" >&2
      cat "$run/stderr" >&2
      failed=1
      continue
    fi
    if [[ $(head -n 1 <<<"$out") != "Usage: $name"* ]]; then
      echo "FAIL $name $asked: no usage line:" >&2
      echo "$out" >&2
      failed=1
    fi
    if [[ $(usage_words "$name" "$out") != "$(synopsis_words "$page")" ]]; then
      echo "FAIL $name $asked: the usage (<) and the page's synopsis (>) differ:" >&2
      diff <(usage_words "$name" "$out") <(synopsis_words "$page") >&2
      failed=1
    fi
    left=$(cd "$run" && find . -mindepth 1 ! -path ./program ! -path "./program/$name" ! -path ./home ! -path ./tmp \
      ! -path ./locks ! -path ./runtime ! -path ./stderr)
    if [[ -n $left ]]; then
      echo "FAIL $name $asked: it made files:" >&2
      echo "$left" >&2
      failed=1
    fi
  done
done
(($# > 0)) || { echo "FAIL no program given" >&2; exit 1; }
echo "$# programs checked"
exit "$failed"
