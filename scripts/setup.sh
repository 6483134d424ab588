#!/usr/bin/env bash
# Installs what building and testing need on Debian, when it is missing.
# --list prints the packages instead.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine64 chromium firefox-esr python3-websocket
  nlohmann-json3-dev googletest libgtest-dev
  valgrind clang-16 libclang-rt-16-dev
  wixl msitools osslsigncode openssl zip
)
if [[ "${1:-}" == "--list" ]]; then
  echo "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
