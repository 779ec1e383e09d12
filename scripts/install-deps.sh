#!/usr/bin/env bash
# Installs what one job needs on a fresh Debian machine. Safe to run again: packages already
# present are left as they are.
#   install-deps.sh build   a compiler, CMake, pkg-config and the libraries the component and
#                           velsftp link (libedit for velsftp's line editing)
#   install-deps.sh run     the build, plus what the demo runs: its loopback SSH servers (sshd,
#                           or AsyncSSH where sshd cannot run) and ssh-keygen
#   install-deps.sh test    everything the tests, the sanitizer build, the fuzz targets, the
#                           benchmarks and the reference need (the default)
#   install-deps.sh bench   the test job, plus gnuplot, which draws the transfer figures
# Several jobs may be named at once.
set -euo pipefail

build=(
  build-essential cmake pkg-config
  libssl-dev zlib1g-dev libargon2-dev libedit-dev
)
run=(
  "${build[@]}"
  openssh-client openssh-server python3-asyncssh
)
test=(
  "${build[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client passwd
  python3-asyncssh python3-pytest
  putty-tools
  clang-14 libclang-rt-14-dev
  dante-server microsocks tinyproxy-bin socat
  libglib2.0-dev
  doxygen
)
bench=(
  "${test[@]}"
  gnuplot-nox
)

[ "$#" -eq 0 ] && set -- test
packages=()
for job in "$@"; do
  case "$job" in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "install-deps.sh: unknown job '$job' (build, run, test or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
