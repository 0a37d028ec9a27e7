#!/usr/bin/env bash
# Cross-builds the Windows side of the platform layer with MinGW-w64 and runs its tests
# under Wine, in a fresh Wine prefix with the null graphics driver and no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-test/windows
# Through the test run's compiler cache where it set one up.
launcher=""
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then launcher=ccache; fi
cmake -S "$root/src/platform/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4
cmake --build "$build" -j "$jobs"

prefix=$(mktemp -d)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w

failed=0
while read -r t; do
  [ -n "$t" ] || continue
  echo "-- $t"
  if ! wine "$build/$t.exe" --gtest_brief=1; then failed=1; fi
done <"$build/tests.txt"

# The display language follows the process's starting locale under Wine: one run per
# language, answering the interface language of a null setting as its exit code
# (it 0, en 1, es 2, fr 3, de 4).
for case in "fr_CA.UTF-8 fr-CA 3" "nl_NL.UTF-8 nl-NL 1" "it_IT.UTF-8 it-IT 0" "de_CH.UTF-8 de-CH 4"; do
  read -r locale name want <<<"$case"
  rc=0
  LC_ALL=$locale wine "$build/test_preferred_languages.exe" --language-child "$name" || rc=$?
  if [ "$rc" != "$want" ]; then
    echo "display language with LC_ALL=$locale: exit code $rc, expected $want"
    failed=1
  fi
done
wineserver -k 2>/dev/null || true
exit $failed
