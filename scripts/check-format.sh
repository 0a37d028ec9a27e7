#!/usr/bin/env bash
# Fails when a C++ file of the program, its tests, benchmarks or manifest tool differs from
# the style in .clang-format; prints what would change.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'manifest/*.cpp' 'manifest/*.h')
[ ${#files[@]} -gt 0 ] || exit 0
clang-format --dry-run --Werror "${files[@]}"
