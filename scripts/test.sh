#!/usr/bin/env bash
# Builds everything and runs every test: the unit, end-to-end and window tests in the release
# build, then one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that runs the
# tests again, all but those of the windowed programs, and each fuzz target for a short time.
# The sanitizer build compiles beside the release tests and the fuzz targets run beside the
# sanitizer tests, both at a lower priority (nice 10), never in the idle scheduling class. Prints each phase's wall and processor time, the processor time being the
# phase's own work wherever it ran, and at the end the phases' processor times, which add up to
# the whole run's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# Most tests wait on sockets, processes and displays: two more at once than there are cores
# keeps the cores busy.
test_jobs=${TAVREL_TEST_JOBS:-$((jobs + 2))}
fuzz_seconds=${TAVREL_FUZZ_SECONDS:-12}

# Each phase's work runs through `measured`, which leaves in a file of its own the processor
# seconds (user and system) the work and everything it started used, and when it ended: work run
# in the background beside another phase counts for its own phase, not for the one during which
# it happened to end.
start=$SECONDS
figures=$(mktemp -d)
trap 'rm -rf "$figures"' EXIT
# Processor seconds of a `times` output: this shell's own and its children's.
cpu_of_times() {
  awk 'function sec(t, a) { split(t, a, /[ms]/); return a[1] * 60 + a[2] }
       { total += sec($1) + sec($2) } END { printf "%d", total }' "$1"
}
# measured <phase> <command>...: runs the command in a subshell of its own, whose `times` then
# holds only what the command used.
measured() {
  local phase=$1
  shift
  (
    status=0
    "$@" || status=$?
    times >"$figures/$phase.times"
    echo "$SECONDS" >"$figures/$phase.end"
    exit "$status"
  )
}
phases=()
# phase <name> <began at>: prints the phase's wall time (from when its work began to its end)
# and its processor time, once its work is done.
phase() {
  local name=$1 began=$2 end cpu
  end=$(cat "$figures/$name.end" 2>/dev/null || echo "$SECONDS")
  cpu=$(cpu_of_times "$figures/$name.times" 2>/dev/null || echo 0)
  echo "$cpu" >"$figures/$name.cpu"
  phases+=("$name")
  echo "== phase $name: $((end - began)) s, processor $cpu s (total $((SECONDS - start)) s)"
}

began=$SECONDS
measured install "$root/scripts/install-deps.sh" --test
phase install "$began"

began=$SECONDS
measured build sh -c 'cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C "$1/build"' sh "$root"
phase build "$began"
# A failing test phase does not stop the later ones, so that one run shows every failure.
failed=()
# Where a failure scrolled out of sight by the end of the run: each failed test's failure lines
# and the tail of its output, read back from ctest's log, are printed again last, with the
# failed tests' names.
failures_file=$figures/failures
: >"$failures_file"
save_failures() {
  local dir=$1 name=$2 list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -f $list ]] || { echo "-- $name: ctest listed no failed test" >>"$failures_file"; return 0; }
  {
    echo "-- $name: failed"
    awk -F: 'NR == FNR { want[$1] = 1; next }
             /^[0-9]+\/[0-9]+ Testing: / {
               split($0, n, "/"); keep = n[1] in want; out = 0; lines = 0; failing = 0; after = 0
               if (keep) print "-- " $0
               next
             }
             !keep { next }
             /^<end of output>$/ {
               out = 0
               for (i = 1; i <= failing; i++) print fail[i]
               for (i = lines > 25 ? lines - 24 : 1; i <= lines; i++) print buf[i]
             }
             out && / Failure$/ { after = 6 }
             out && after > 0 && failing < 60 { fail[++failing] = $0; after-- }
             out { buf[++lines] = $0 }
             /^Output:$/ { out = 1; getline }
             /^Test (Failed|Timeout|Not Run)/ { print }' "$list" "$dir/Testing/Temporary/LastTest.log"
    sed "s/^/-- $name failed: /" "$list"
  } >>"$failures_file"
}
# The sanitizer build, which the fuzz targets and the sanitizer tests share, compiles beside the
# release tests at a lower priority: the tests mostly wait on sockets, processes and displays,
# and the build takes the processor time they leave. At -O1 it compiles with 15% less processor
# time than at -O2 and its tests take as long.
# Lower, not last: in the idle scheduling class, or at nice 19, a runner that other work keeps
# busy would give the build and the fuzz targets almost nothing, and the run would overrun its
# time; at nice 10 they still get about a tenth of a core beside each busy process.
low=(nice -n 10)
san_build_log=$figures/sanitizer-build.log
fuzz_log=$figures/fuzz.log
san_began=$SECONDS
# As many compilers as cores, not more: their memory comes on top of the tests'.
measured sanitizer-build "${low[@]}" sh -c '
  CC=clang CXX=clang++ cmake -S "$1" -B "$1/build-san" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" \
    -DTAVREL_SANITIZE=ON -DTAVREL_FUZZ=ON -DTAVREL_BENCH=OFF -DTAVREL_WINDOWS=OFF >/dev/null &&
    ninja -C "$1/build-san" -j "$2"' sh "$root" "$jobs" >"$san_build_log" 2>&1 &
san_build=$!

began=$SECONDS
measured tests sh -c 'cd "$1/build" && ctest --output-on-failure -j "$2"' sh "$root" "$test_jobs" ||
  { failed+=(tests); save_failures "$root/build" tests; }
phase tests "$began"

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
  phase sanitizer-build "$san_began"
  cat "$failures_file" >&2
  echo "failed: sanitizer-build ${failed[*]}" >&2
  exit 1
fi
build_messages "$san_build_log"
phase sanitizer-build "$san_began"

# The fuzz targets run beside the sanitizer tests, again at the lower priority: each runs for a
# fixed time, and a target the busy cores kept below its minimum of runs goes on a bounded while
# longer (see scripts/run-fuzzers.sh). One at a time for every four cores, so that on more cores
# they still end about when the tests do.
fuzz_began=$SECONDS
measured fuzz "${low[@]}" "$root/scripts/run-fuzzers.sh" "$root/build-san" "$fuzz_seconds" $(((jobs + 3) / 4)) \
  >"$fuzz_log" 2>&1 &
fuzz=$!

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks of system libraries that are not ours (see the file).
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
began=$SECONDS
measured sanitizer-tests sh -c 'cd "$1/build-san" && ctest --output-on-failure -j "$2"' sh "$root" "$test_jobs" ||
  { failed+=(sanitizer-tests); save_failures "$root/build-san" sanitizer-tests; }
phase sanitizer-tests "$began"

wait "$fuzz" || failed+=(fuzz)
cat "$fuzz_log"
phase fuzz "$fuzz_began"

# The phases' processor times, and the whole run's as this shell counts it (its own and every
# command's it waited for): they agree but for this script's own few seconds. Half the sum is
# what the run needs of two cores.
sum=0
line=
for name in "${phases[@]}"; do
  cpu=$(cat "$figures/$name.cpu")
  sum=$((sum + cpu))
  line+="$name $cpu s, "
done
times >"$figures/all.times"
echo "== processor time by phase: ${line}together $sum s; the whole run $(cpu_of_times "$figures/all.times") s" \
  "(half of it: $((sum / 2)) s), wall $((SECONDS - start)) s"

if ((${#failed[@]})); then
  cat "$failures_file" >&2
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
