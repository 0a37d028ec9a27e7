#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVR_BUILD_TESTS=OFF -DMVR_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/src/shell/mvr-fetchwell "$@"
