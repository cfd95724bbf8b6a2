#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, several side by side.
#   scripts/run-fuzzers.sh <build-dir> <seconds-per-target> [<targets-at-once>]
# Each target starts from its seed corpus (tests/fuzz/corpus/<target>/) copied into a temporary
# folder, so the repository is never written. Fails when any target reports a finding; the
# crashing input is kept and its path printed. Fails too when a target the tree declares (each
# tests/fuzz/<name>_fuzz.cpp) was not built: the closing line counts the targets that ran.
# A target that made fewer than TAVREL_FUZZ_MIN_RUNS runs (2000 by default) in its time, as on
# a slow or busy machine, goes on from its grown corpus until it has, for at most
# TAVREL_FUZZ_EXTRA_SECONDS more (twice its time by default); each target's runs are printed.
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 <build-dir> <seconds-per-target> [<targets-at-once>]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
seconds=$2
at_once=${3:-1}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $at_once =~ ^[1-9][0-9]*$ ]]; then
  echo "seconds-per-target and targets-at-once must be positive whole numbers" >&2
  exit 2
fi
min_runs=${TAVREL_FUZZ_MIN_RUNS:-2000}
extra_seconds=${TAVREL_FUZZ_EXTRA_SECONDS:-$((2 * seconds))}
if ! [[ $min_runs =~ ^[0-9]+$ && $extra_seconds =~ ^[0-9]+$ ]]; then
  echo "TAVREL_FUZZ_MIN_RUNS and TAVREL_FUZZ_EXTRA_SECONDS must be whole numbers" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_dir=$build_dir/tests/fuzz

shopt -s nullglob
declared=()
for source in "$repo_dir"/tests/fuzz/*_fuzz.cpp; do
  declared+=("$(basename "$source" .cpp)")
done
# The declared targets the build made; an executable left from a target no longer declared is
# not run.
targets=()
missing=()
for name in "${declared[@]}"; do
  if [[ -x $fuzz_dir/$name ]]; then targets+=("$fuzz_dir/$name"); else missing+=("$name"); fi
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz targets in $fuzz_dir (configure with CC=clang CXX=clang++ -DTAVREL_FUZZ=ON)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-fuzz.XXXXXX")
: >"$work/temporary"
# The targets' temporary folders in memory go also when the run is stopped.
trap '[[ -f $work/temporary ]] && xargs -r rm -rf <"$work/temporary"' EXIT

# The inputs a finished pass of a target ran, from its final statistics in the log.
runs_of() {
  local n
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1)
  echo "${n:-0}"
}

# Runs one target; its summary goes to <run_dir>/summary.txt, and its exit code says whether
# it found something.
fuzz_one() {
  local target=$1 name run_dir seeds runs started=$SECONDS log tmp
  name=$(basename "$target")
  run_dir=$work/$name
  # The target's own temporary folders (the tables of the server and client targets) go into
  # memory where /dev/shm may be written, so that a disk busy with other work does not hold
  # every input up on its syncs; else into its run folder. Both are removed with the rest.
  mkdir -p "$run_dir/corpus" "$run_dir/artifacts"
  tmp=$(mktemp -d /dev/shm/tavrel-fuzz.XXXXXX 2>/dev/null) || { tmp=$run_dir/tmp; mkdir -p "$tmp"; }
  echo "$tmp" >>"$work/temporary"
  seeds=$repo_dir/tests/fuzz/corpus/${name%_fuzz}
  if [[ -d $seeds ]]; then
    cp -r "$seeds"/. "$run_dir/corpus/"
  fi
  # One pass into `log` of at most $1 seconds and, when $2 is given, at most $2 inputs. A hard
  # stop a little after the fuzzer's own limit in case a run hangs outside its loop.
  pass() {
    local limit=()
    [[ -n ${2:-} ]] && limit=(-runs="$2")
    (cd "$run_dir" && TMPDIR=$tmp timeout --kill-after=10 $(($1 + 60)) "$target" \
       -max_total_time="$1" "${limit[@]}" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$run_dir/artifacts/" corpus >"$log" 2>&1)
  }
  log=$run_dir/log.txt
  pass "$seconds" || { found "$name" "$log" "$tmp"; return 1; }
  runs=$(runs_of "$log")
  if ((runs < min_runs && extra_seconds > 0)); then
    log=$run_dir/log-more.txt
    pass "$extra_seconds" $((min_runs - runs)) || { found "$name" "$log" "$tmp"; return 1; }
    runs=$((runs + $(runs_of "$log")))
  fi
  rm -rf "$tmp"
  { echo "== $name: $runs runs in $((SECONDS - started))s"
    ((runs >= min_runs)) || echo "-- $name: fewer than the $min_runs runs wanted"
  } >"$run_dir/summary.txt"
}

found() {
  rm -rf "$3"
  { echo "!! $1 found a problem; log: $2"
    grep -E "ERROR|SUMMARY|==[0-9]+==|Test unit written" "$2" | head -20 || true
  } >"$(dirname "$2")/summary.txt"
}

declare -A running=()
failed=()
reap() {
  local pid status=0 name
  wait -n -p pid || status=$?
  name=$(basename "${running[$pid]}")
  unset "running[$pid]"
  cat "$work/$name/summary.txt"
  ((status == 0)) || failed+=("$name")
}
for target in "${targets[@]}"; do
  while ((${#running[@]} >= at_once)); do reap; done
  fuzz_one "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do reap; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]} (artifacts under $work)" >&2
  exit 1
fi
rm -rf "$work"
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "${#targets[@]} of the ${#declared[@]} fuzz targets ran ${seconds}s without findings;" \
    "not built: ${missing[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without findings"
