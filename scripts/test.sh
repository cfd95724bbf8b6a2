#!/usr/bin/env bash
# Builds everything and runs every test: the unit, end-to-end and window tests in the release
# build, then one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that runs the
# tests again, all but those of the windowed programs, and each fuzz target for a short time.
# The sanitizer build compiles beside the release tests and the fuzz targets run beside the
# sanitizer tests. Prints each phase's wall and processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# Most tests wait on sockets, processes and displays: two more at once than there are cores
# keeps the cores busy.
test_jobs=${TAVREL_TEST_JOBS:-$((jobs + 2))}
fuzz_seconds=${TAVREL_FUZZ_SECONDS:-12}

# Each phase's wall time, and the processor time its commands used (on a machine shared with
# other work the wall time alone says little).
start=$SECONDS
last=$SECONDS
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# Sets cpu to the processor seconds (user and system) of the commands run so far.
read_cpu() {
  local user sys
  times >"$times_file"  # in this shell: a subshell's own count would start from zero
  { read -r _; read -r user sys; } <"$times_file"
  cpu=$(awk -v u="$user" -v s="$sys" 'function sec(t, a) { split(t, a, /[ms]/); return a[1] * 60 + a[2] }
                                      BEGIN { printf "%d", sec(u) + sec(s) }')
}
read_cpu
last_cpu=$cpu
phase() {
  read_cpu
  echo "== phase $1: $((SECONDS - last)) s, processor $((cpu - last_cpu)) s (total $((SECONDS - start)) s)"
  last=$SECONDS
  last_cpu=$cpu
}

"$root/scripts/install-deps.sh" --test
phase install

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"
phase build

# A failing test phase does not stop the later ones, so that one run shows every failure.
failed=()
# Where a failure scrolled out of sight by the end of the run: the tail of each failed test's
# output, read back from ctest's log, is printed again last, with the failed tests' names.
failures_file=$(mktemp)
trap 'rm -f "$times_file" "$failures_file"' EXIT
save_failures() {
  local dir=$1 name=$2 list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -f $list ]] || { echo "-- $name: ctest listed no failed test" >>"$failures_file"; return 0; }
  {
    echo "-- $name: failed"
    awk -F: 'NR == FNR { want[$1] = 1; next }
             /^[0-9]+\/[0-9]+ Testing: / {
               split($0, n, "/"); keep = n[1] in want; out = 0; lines = 0
               if (keep) print "-- " $0
               next
             }
             !keep { next }
             /^<end of output>$/ { out = 0; for (i = lines > 25 ? lines - 24 : 1; i <= lines; i++) print buf[i] }
             out { buf[++lines] = $0 }
             /^Output:$/ { out = 1; getline }
             /^Test (Failed|Timeout|Not Run)/ { print }' "$list" "$dir/Testing/Temporary/LastTest.log"
    sed "s/^/-- $name failed: /" "$list"
  } >>"$failures_file"
}
# The sanitizer build, which the fuzz targets and the sanitizer tests share, compiles beside the
# release tests at the lowest priority: the tests mostly wait on sockets, processes and displays,
# and the build takes the processor time they leave. At -O1 it compiles with 15% less processor
# time than at -O2 and its tests take as long.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-san" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" \
  -DTAVREL_SANITIZE=ON -DTAVREL_FUZZ=ON -DTAVREL_BENCH=OFF -DTAVREL_WINDOWS=OFF >/dev/null
# The idle scheduling class where it may be set, else the lowest nice value.
if chrt --idle 0 true 2>/dev/null; then low=(chrt --idle 0); else low=(nice -n 19); fi
san_build_log=$(mktemp)
fuzz_log=$(mktemp)
trap 'rm -f "$times_file" "$failures_file" "$san_build_log" "$fuzz_log"' EXIT
# As many compilers as cores, not more: their memory comes on top of the tests'.
"${low[@]}" ninja -C "$root/build-san" -j "$jobs" >"$san_build_log" 2>&1 &
san_build=$!

(cd "$root/build" && ctest --output-on-failure -j "$test_jobs") ||
  { failed+=(tests); save_failures "$root/build" tests; }
phase "tests (the sanitizer build beside them)"

# What the sanitizer build's commands printed (warnings, errors), each after the step line that
# printed it, and its last line: the release build shows the same as it goes. Its step lines
# alone are left out.
build_messages() {
  awk '/^\[[0-9]+\/[0-9]+\] / { step = $0; held = 1; next }
       { if (held) print step; held = 0; print }
       END { if (held) print step }' "$1"
}
if ! wait "$san_build"; then
  build_messages "$san_build_log" >&2
  cat "$failures_file" >&2
  echo "failed: sanitizer-build ${failed[*]}" >&2
  exit 1
fi
build_messages "$san_build_log"
phase "sanitizer-build (what was left of it)"

# The fuzz targets run beside the sanitizer tests, again at the lowest priority: each runs for a
# fixed time, and a target the busy cores kept below its minimum of runs goes on a bounded while
# longer (see scripts/run-fuzzers.sh). One at a time for every four cores, so that on more cores
# they still end about when the tests do.
"${low[@]}" "$root/scripts/run-fuzzers.sh" "$root/build-san" "$fuzz_seconds" $(((jobs + 3) / 4)) \
  >"$fuzz_log" 2>&1 &
fuzz=$!

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks of system libraries that are not ours (see the file).
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
(cd "$root/build-san" && ctest --output-on-failure -j "$test_jobs") ||
  { failed+=(sanitizer-tests); save_failures "$root/build-san" sanitizer-tests; }
phase "sanitizer-tests (the fuzz targets beside them)"

wait "$fuzz" || failed+=(fuzz)
cat "$fuzz_log"
phase "fuzz (what was left of it)"

if ((${#failed[@]})); then
  cat "$failures_file" >&2
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
