#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TAVREL_FUZZ_SECONDS:-20}

"$root/scripts/install-deps.sh" --test

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$root/build"

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF
ninja -C "$root/build-asan"

# Qt on, so that the client's record handlers (Qt Core) get their fuzz target too; only the
# fuzz targets and what they link are built.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVREL_FUZZ=ON -DTAVREL_BENCH=OFF -DTAVREL_QT=ON
ninja -C "$root/build-fuzz" fuzzers
"$root/scripts/run-fuzzers.sh" "$root/build-fuzz" "$fuzz_seconds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")
unset ASAN_OPTIONS UBSAN_OPTIONS
(cd "$root/build" && ctest --output-on-failure -j "$jobs")
