#!/usr/bin/env bash
# Builds an optimised test build and runs the sync benchmarks against a loopback backend.
# Usage: scripts/bench.sh [repeats [part]]   (default 3 rounds; each figure is printed as the
# median, least and most of its rounds; part: large, small, settled, digest or breakdown,
# default all but breakdown). MVR_BENCH_DIR names the folder it writes into (default the
# system's temporary folder): one on tmpfs leaves the disk out of the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
keys=$root/build-test/keys
bash scripts/make-test-keys.sh "$keys" >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMVR_BUILD_WEB=OFF \
  -DMVR_BUILD_BENCH=ON -DMVR_EXTRA_ROOT_CA="$keys/ca.pem" >/dev/null
cmake --build build-bench -j 4 --target mvr_bench_sync
dir=${MVR_BENCH_DIR:-${TMPDIR:-/tmp}}
mkdir -p "$dir"
# Under `taskset -c 2-5 scripts/bench.sh` the benchmark, its backend and its floors share
# those processors; the settled files run on the first of them, the backend on the others.
echo "machine: $(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
  "this run on $(nproc) of them ($(taskset -pc $$ | sed 's/.*: //')); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "writing into $dir ($(df --output=fstype "$dir" | tail -1))"
MVR_TEST_KEYS=$keys build-bench/bench/mvr_bench_sync "${1:-3}" "${@:2}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
