#!/usr/bin/env bash
# Installs the Debian packages that building (the programs, their tests and benchmarks) and
# running need; with --test also the tools the tests run (slapd, aiosmtpd, clang, Xvfb, ...).
# Safe to run again. Waits for the package lock that another apt run (unattended upgrades at
# boot) may hold.
set -euo pipefail

with_tests=0
for arg in "$@"; do
  case $arg in
    --test) with_tests=1 ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config make
  zlib1g-dev libcrypto++-dev libdeflate-dev libsqlite3-dev libicu-dev libasio-dev libcurl4-openssl-dev libldap2-dev
  libtcmalloc-minimal4
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-svg-dev
  # Qt Gui looks for it at every configure and says "Could NOT find XKB" without it.
  libxkbcommon-dev
  libx11-dev libxss-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxrandr-dev
  libhunspell-dev hunspell-en-us mythes-en-us fonts-dejavu-core
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
test_packages=(
  clang libclang-rt-14-dev lld
  slapd ldap-utils python3-aiosmtpd openssl iproute2
  xvfb xauth x11-utils dbus-daemon xdotool openbox
  # The window list and its requests (close, maximise) as a task bar sends them.
  wmctrl
  # What a screen reader reads of the programs, over the accessibility bus.
  at-spi2-core python3-pyatspi
  # `import` takes the screenshots window tests compare and keep.
  imagemagick
  # desktop-file-validate checks the desktop entries the packages install.
  desktop-file-utils
)
((with_tests)) && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "The ${#packages[@]} Debian packages needed$( ((with_tests)) && echo " for the tests too") are installed."
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another apt run (unattended upgrades at boot) may hold apt's locks: dpkg's lock is waited for
# by apt itself, the package lists' and archives' locks by trying again.
apt_opts=(-o DPkg::Lock::Timeout=900 -o Acquire::Retries=3)
apt_get() {
  local deadline=$((SECONDS + 900)) err
  err=$(mktemp)
  while true; do
    local status=0
    "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" "$@" 2>"$err" || status=$?
    cat "$err" >&2
    if ((status == 0)); then
      rm -f "$err"
      return 0
    fi
    if ! grep -q "Could not get lock\|Unable to lock" "$err" || ((SECONDS >= deadline)); then
      rm -f "$err"
      return 1
    fi
    echo "Waiting for another package manager run to finish..." >&2
    sleep 5
  done
}
apt_get update -qq
# policy-rc.d keeps the test servers (slapd) from being started and enabled by their install;
# the tests start their own copies.
policy=/usr/sbin/policy-rc.d
added_policy=0
if ((with_tests)) && [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  added_policy=1
fi
status=0
apt_get install -y --no-install-recommends "${missing[@]}" || status=$?
((added_policy)) && "${sudo_cmd[@]}" rm -f "$policy"
if ((with_tests && status == 0)) && command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  "${sudo_cmd[@]}" systemctl disable --now slapd >/dev/null 2>&1 || true
fi
exit "$status"
