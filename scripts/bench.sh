#!/usr/bin/env bash
# Builds an optimised test build and runs the sync benchmarks against a loopback backend.
# Usage: scripts/bench.sh [repeats]   (default 3; each figure is the median of the repeats)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
keys=$root/build-test/keys
bash scripts/make-test-keys.sh "$keys" >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMVR_BUILD_WEB=OFF \
  -DMVR_BUILD_BENCH=ON -DMVR_EXTRA_ROOT_CA="$keys/ca.pem" >/dev/null
cmake --build build-bench -j 4 --target mvr_bench_sync
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
MVR_TEST_KEYS=$keys build-bench/bench/mvr_bench_sync "${1:-3}"
