#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  zlib1g-dev libcrypto++-dev libsqlite3-dev libasio-dev libcurl4-openssl-dev
  qt6-base-dev
  libx11-dev libxss-dev
  libldap2-dev slapd ldap-utils
  python3-aiosmtpd openssl
  iproute2
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
