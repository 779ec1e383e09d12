#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian machine; with
# --bench also what only the benchmarks need (gnuplot draws the transfer figures).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client python3-asyncssh
  putty-tools libargon2-dev
  passwd
  clang-14 libclang-rt-14-dev
  dante-server microsocks tinyproxy-bin socat
)
bench_packages=(gnuplot-nox)
if [[ "${1:-}" == --bench ]]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
