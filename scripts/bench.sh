#!/usr/bin/env bash
# Builds the benchmarks in build-bench (optimised) and runs them. BENCH=crypto or BENCH=transfer
# runs one; extra arguments go to that one (with BENCH unset, --benchmark_* arguments go to both
# and the rest to the transfer benchmark). Output and figures land in RESULTS (default
# build-bench/results): crypto.txt; transfer.txt, transfers.csv (every transfer), summary.csv
# (medians) and transfer.png (MB/s against requests in flight, drawn when gnuplot is there:
# scripts/install-deps.sh bench installs it).
# The transfer benchmark starts sshd and logs in as the test account: it needs root, and the
# test fixtures, so the tests are configured too (only the benchmark targets are built). A full
# run takes a while; e.g. BENCH=transfer scripts/bench.sh --runs=1 --mib=16 --path=loopback
# --suite=cbc is a quick look (see bench/TransferBench.cpp for every option).
set -euo pipefail
cd "$(dirname "$0")/.."
which="${BENCH:-all}"
results="${RESULTS:-build-bench/results}"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELUNOR_BENCH=ON -DVELUNOR_TESTS=ON >/dev/null
targets=()
[[ "$which" == all || "$which" == crypto ]] && targets+=(crypto_bench)
[[ "$which" == all || "$which" == transfer ]] && targets+=(transfer_bench)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "BENCH must be crypto, transfer or unset" >&2
  exit 2
fi
cmake --build build-bench -j2 --target "${targets[@]}"
mkdir -p "$results"

crypto_args=()
transfer_args=()
for a in "$@"; do
  if [[ "$which" == crypto || "$a" == --benchmark_* ]]; then crypto_args+=("$a"); fi
  if [[ "$which" != crypto ]]; then transfer_args+=("$a"); fi
done

if [[ " ${targets[*]} " == *" crypto_bench "* ]]; then
  ./build-bench/bench/crypto_bench "${crypto_args[@]}" | tee "$results/crypto.txt"
fi
if [[ " ${targets[*]} " == *" transfer_bench "* ]]; then
  ./build-bench/bench/transfer_bench --out="$results" "${transfer_args[@]}" | tee "$results/transfer.txt"
  if command -v gnuplot >/dev/null; then
    gnuplot -e "csv='$results/summary.csv'; png='$results/transfer.png'" bench/TransferPlot.gp
    echo "figures: $results/summary.csv, $results/transfer.png"
  else
    echo "figures: $results/summary.csv (no gnuplot for the PNG: scripts/install-deps.sh bench)"
  fi
fi
