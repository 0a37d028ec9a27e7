#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) on the program's own .cpp files, with the compile
# commands of a configured build (default build-test/plain); fails on any finding.
# The tests are left out: they are about half the files and the slowest to read (GoogleTest,
# the HTTPS stand-in), so with them the run would not fit a two-core machine in a few minutes,
# and the checks there turn up little beyond byte fixtures built from ints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-test/plain}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure that build first" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'manifest/*.cpp' | grep -v '_test\.cpp$' |
  grep -v '^src/platform/windows/')
# A file whose preprocessed text, flags, checks and clang-tidy version were found clean before
# is not read again; MVR_TIDY_CACHE names where those verdicts are kept (default: none kept).
if [ -n "${MVR_TIDY_CACHE:-}" ]; then
  exec python3 scripts/tidy-cached.py "$build" "$MVR_TIDY_CACHE" "${files[@]}"
fi
jobs=$(nproc)
if command -v run-clang-tidy >/dev/null; then
  # Its file arguments are patterns on the database's absolute paths.
  patterns=()
  for f in "${files[@]}"; do patterns+=("^$(printf '%s' "$root/$f" | sed 's/[.[\*^$+?(){}|]/\\&/g')\$"); done
  run-clang-tidy -quiet -p "$build" -j "$jobs" "${patterns[@]}"
else
  printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 clang-tidy -quiet -p "$build"
fi
