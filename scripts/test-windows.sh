#!/usr/bin/env bash
# Cross-builds the Windows side of the platform layer with MinGW-w64 and runs its tests
# under Wine, in a fresh Wine prefix with the null graphics driver and no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-test/windows
cmake -S "$root/src/platform/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"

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
for t in "$build"/test_*.exe; do
  echo "-- $(basename "$t")"
  if ! wine "$t" --gtest_brief=1; then failed=1; fi
done
wineserver -k 2>/dev/null || true
exit $failed
