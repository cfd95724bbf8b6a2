#!/usr/bin/env bash
# scripts/run-fuzzers.sh over a build folder of stand-in targets that find nothing: with every
# target the tree declares built, all run and the closing line counts them; with one left out
# of the build, the run fails and names it; an executable no source declares is not run.
#   run_fuzzers_test.sh <source folder>
set -euo pipefail
src=$1
# The stand-ins make enough runs whatever the caller's settings.
export TAVREL_FUZZ_MIN_RUNS=2000 TAVREL_FUZZ_EXTRA_SECONDS=2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL $1" >&2
  sed 's/^/  | /' "$work/out" >&2 2>/dev/null || true
  exit 1
}

names=()
for source in "$src"/tests/fuzz/*_fuzz.cpp; do
  names+=("$(basename "$source" .cpp)")
done
((${#names[@]} > 1)) || fail "no fuzz targets declared in $src/tests/fuzz"
fuzz_dir=$work/build/tests/fuzz
mkdir -p "$fuzz_dir"
for name in "${names[@]}" stale_fuzz; do
  printf '#!/bin/sh\necho "stat::number_of_executed_units: 5000"\n' >"$fuzz_dir/$name"
  chmod +x "$fuzz_dir/$name"
done

run() { "$src/scripts/run-fuzzers.sh" "$work/build" 1 4 >"$work/out" 2>&1; }

run || fail "the run failed with every target built"
[[ $(tail -n 1 "$work/out") == "all ${#names[@]} fuzz targets ran 1s without findings" ]] ||
  fail "the closing line does not count the ${#names[@]} targets"
[[ $(grep -c '^== .*: 5000 runs in ' "$work/out") == "${#names[@]}" ]] || fail "not every target ran once"
! grep -q stale_fuzz "$work/out" || fail "an executable no source declares ran"

rm "$fuzz_dir/${names[0]}"
if run; then fail "the run passed without ${names[0]}"; fi
[[ $(tail -n 1 "$work/out") == "$((${#names[@]} - 1)) of the ${#names[@]} fuzz targets ran 1s without findings; not built: ${names[0]}" ]] ||
  fail "the closing line does not name the target left out"
echo "${#names[@]} fuzz targets counted"
