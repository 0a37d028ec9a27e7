#!/usr/bin/env bash
# Builds an optimised test build and runs the sync benchmarks against a loopback backend.
# Usage: scripts/bench.sh [repeats [part]]   (default 3; each figure is the median of the
# repeats; part: large, small, settled, digest or breakdown, default all but breakdown)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
keys=$root/build-test/keys
bash scripts/make-test-keys.sh "$keys" >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMVR_BUILD_WEB=OFF \
  -DMVR_BUILD_BENCH=ON -DMVR_EXTRA_ROOT_CA="$keys/ca.pem" >/dev/null
cmake --build build-bench -j 4 --target mvr_bench_sync
# Under `taskset -c 0,1 scripts/bench.sh` the benchmark, its backend and its floors share
# those two processors.
echo "machine: $(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
  "this run on $(nproc) of them; load average $(cut -d' ' -f1-3 /proc/loadavg)"
MVR_TEST_KEYS=$keys build-bench/bench/mvr_bench_sync "${1:-3}" "${@:2}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
