#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, several side by side.
#   scripts/run-fuzzers.sh <build-dir> <seconds-per-target> [<targets-at-once>]
# Each target starts from its seed corpus (tests/fuzz/corpus/<target>/) copied into a temporary
# folder, so the repository is never written. Fails when any target reports a finding; the
# crashing input is kept and its path printed.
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
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_dir=$build_dir/tests/fuzz

shopt -s nullglob
targets=()
for target in "$fuzz_dir"/*_fuzz; do
  [[ -x $target ]] && targets+=("$target")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz targets in $fuzz_dir (configure with CC=clang CXX=clang++ -DTAVREL_FUZZ=ON)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-fuzz.XXXXXX")

# Runs one target; its summary goes to <run_dir>/summary.txt, and its exit code says whether
# it found something.
fuzz_one() {
  local target=$1 name run_dir seeds
  name=$(basename "$target")
  run_dir=$work/$name
  # The target's own temporary folders go into its run folder, which is removed with the rest.
  mkdir -p "$run_dir/corpus" "$run_dir/artifacts" "$run_dir/tmp"
  seeds=$repo_dir/tests/fuzz/corpus/${name%_fuzz}
  if [[ -d $seeds ]]; then
    cp -r "$seeds"/. "$run_dir/corpus/"
  fi
  # Hard stop a little after the fuzzer's own limit in case a run hangs outside its loop.
  if (cd "$run_dir" && TMPDIR=$run_dir/tmp timeout --kill-after=10 $((seconds + 60)) "$target" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$run_dir/artifacts/" corpus >"$run_dir/log.txt" 2>&1); then
    { echo "== $name: ${seconds}s"
      grep -E "^stat::number_of_executed_units|^Done [0-9]+ runs" "$run_dir/log.txt" | tail -2 || true
    } >"$run_dir/summary.txt"
    return 0
  fi
  { echo "!! $name found a problem; log: $run_dir/log.txt"
    grep -E "ERROR|SUMMARY|==[0-9]+==|Test unit written" "$run_dir/log.txt" | head -20 || true
  } >"$run_dir/summary.txt"
  return 1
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
echo "all fuzz targets ran ${seconds}s without findings"
