#!/usr/bin/env bash
# Runs a test program with a home, configuration, data, cache and temporary folder of its own,
# removed when the program ends: no test writes into the user's folders or leaves files in /tmp.
# CTest runs every test program of tests/ through it.
#   private_folders.sh <program> [<argument>...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache"
export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache
export TAVREL_TEST_PRIVATE_FOLDER=$dir
# Socket and lock paths are built under TMPDIR: the folder itself keeps them short.
export TMPDIR=$dir
"$@"
