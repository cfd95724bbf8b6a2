#!/usr/bin/env bash
# Runs a test program with a home and a temporary folder of its own, removed when the program
# ends: no test writes into the user's folders or leaves files in /tmp. The user's XDG folders are
# left unset, so they follow the private home (as they do for a test that sets HOME itself).
# CTest runs every test program of tests/ through it.
#   private_folders.sh <program> [<argument>...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# Tests that check access as another user reach their folders through this one.
chmod 755 "$dir"
mkdir -p "$dir/home"
export HOME=$dir/home TAVREL_TEST_PRIVATE_FOLDER=$dir
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
# What an administrator set for the whole machine stays out too: the machine's settings are the
# first XDG config folder (the others still serve the tools the tests run), and the fixed key
# is the built-in one.
mkdir -p "$dir/machine"
export XDG_CONFIG_DIRS=$dir/machine:${XDG_CONFIG_DIRS:-/etc/xdg}
export TAVREL_FIXED_KEY_FILE=$dir/machine/fixed-key
# Socket and lock paths are built under TMPDIR: the folder itself keeps them short.
export TMPDIR=$dir
"$@"
