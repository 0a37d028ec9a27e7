#!/usr/bin/env bash
# Sets up the machine, builds everything (compiler warnings are errors) and runs every test:
# the native tests in a normal build, checked first by clang-tidy, and again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the web interface's tests in headless
# Chromium, and the Windows platform tests under Wine.
#
# CI reads the exit status alone: 0 when every step passed, non-zero when one failed. With
# MVR_RUNNER_STUB set, every step is a stand-in that passes, but the one named by
# MVR_RUNNER_FAIL, which fails; scripts/check-runner.sh runs that mode to check the verdict.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stub=${MVR_RUNNER_STUB:-}

# Runs one step's command, or its stand-in in the runner's own check.
run() {
  local key=$1; shift
  if [ -n "$stub" ]; then
    [ "$key" != "${MVR_RUNNER_FAIL:-}" ]
    return
  fi
  "$@"
}

# Each step's header says when it began, in seconds since the start.
step() { echo "== $* (at ${SECONDS} s)"; }

run setup bash scripts/install-deps.sh
[ -n "$stub" ] || bash scripts/check-runner.sh

jobs=$(nproc)
# What an earlier run on this machine made and a fresh clone in another folder can use again:
# the compiler's cache, clang-tidy's clean verdicts and the test keys (kept, the test builds'
# settings stay the same, so the files that read them hit the cache too). An empty
# XDG_CACHE_HOME makes a cold run.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/mvr-fetchwell-test
keys=$cache/keys
run setup bash scripts/make-test-keys.sh "$keys"
mkdir -p "$root/build-test"
pubkey=""
[ -n "$stub" ] || pubkey=$(base64 -w0 "$keys/update.pub")
test_settings=(
  -DMVR_PLATFORM_URL=https://127.0.0.1:${MVR_TEST_PORT:-47443}
  -DMVR_APP_IDENTIFIER=com.mevrano.fetchwell.test
  -DMVR_UPDATE_PUBKEY="$pubkey"
  -DMVR_EXTRA_ROOT_CA="$keys/ca.pem"
  -DMVR_WERROR=ON
  # Line tables only: enough for the sanitizers' and GoogleTest's reports, and the compiles
  # and links are much cheaper than with full debug data.
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
)
# mold links the test programs in a fraction of the default linker's time; without it the
# default linker does (the empty value also clears a tree configured when mold was there).
linker=""
if command -v mold >/dev/null; then linker=-fuse-ld=mold; fi
test_settings+=(-DCMAKE_EXE_LINKER_FLAGS="$linker" -DCMAKE_SHARED_LINKER_FLAGS="$linker")
export MVR_TEST_KEYS=$keys
# ccache keyed on paths relative to the clone, without its folder in the hash, so that a fresh
# clone elsewhere hits what the last run compiled.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=$cache/ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=12G
  test_settings+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  test_settings+=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
export MVR_TIDY_CACHE=$cache/tidy
# The web interface is built once, by the plain tree; the others take its page.
plain_page=$root/build-test/plain/manifest/web-tree/web/build
# CI runs as root: there, and wherever the tests run as root or CI is set, a test that needs
# the superuser (another account, a /tmp of its own) fails instead of skipping, so that it
# never passes unseen.
if [ "$(id -u)" = 0 ] || [ -n "${CI:-}" ]; then export MVR_TEST_REQUIRE_ROOT=1; fi

# Builds one tree and says how many of its compiles the cache answered.
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${test_settings[@]}" "$@" >/dev/null
  cache_stats cmake --build "$dir" -j "$jobs"
}
cache_stats() {
  command -v ccache >/dev/null || { "$@"; return; }
  local log=$root/build-test/ccache-stats.log
  rm -f "$log"
  CCACHE_STATSLOG=$log "$@"
  echo "ccache: $(CCACHE_STATSLOG=$log ccache --show-log-stats 2>/dev/null |
    awk '$1 ~ /^(Hits|Misses):$/ && !seen[$1]++ {printf "%s%s %s of %s", sep, tolower(substr($1, 1, length($1) - 1)), $2, $4; sep=", "}')"
}

run_tests() {
  scripts/with-services.sh ctest --test-dir "$1" --output-on-failure -j "$jobs" --no-tests=error
}

step "includes against the layer order, system headers in their places"
run checks bash scripts/check-includes.sh
step "C++ style"
run checks bash scripts/check-format.sh
step "documents against the code"
run checks bash scripts/check-docs.sh
step "plain build"
# The test programs' own sources at -O1, a fifth less compile time than -O2; the program's
# code they test stays at -O2, and the sanitizer build compiles the tests again unoptimised.
run plain-build build build-test/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVR_TEST_CODE_FLAGS=-O1
# clang-tidy is not run beside the tests: on two cores it slowed them by more than it took.
step "clang-tidy"
run clang-tidy bash scripts/check-tidy.sh build-test/plain
step "plain tests"
run plain-tests run_tests build-test/plain
# The demo, the web interface's, the end-to-end and the Windows scripts mostly wait on a
# program, a browser or a stand-in: they run one after another beside the sanitizer steps, in a
# process group of their own that an early end takes along, their output kept apart and shown
# when they end. A script that fails does not keep the next ones from running.
run_scripts() {
  local extra status=0
  for extra in scripts/test-*.sh; do
    [ -e "$extra" ] || continue
    echo "== $(basename "$extra" .sh) (at ${SECONDS} s of the scripts)"
    run "$(basename "$extra" .sh)" env MVR_WEB_PAGE_DIR="$plain_page" bash "$extra" ||
      { status=1; echo "== $(basename "$extra" .sh) failed"; }
  done
  echo "== scripts ended (at ${SECONDS} s of the scripts)"
  # The runner's own check: a helper that a script leaves running in the group.
  if [ -n "$stub" ] && [ -n "${MVR_RUNNER_LINGER:-}" ]; then sleep 300 </dev/null >/dev/null 2>&1 & fi
  return $status
}
export -f run_scripts run
export plain_page stub
scripts_log=$root/build-test/scripts.log
setsid bash -c run_scripts >"$scripts_log" 2>&1 &
scripts_pid=$!
# An early end takes the scripts along. The group may be gone by then, so the kill may fail:
# the trap keeps the status the run ended with, which a failing command in it would replace.
trap 'rc=$?; kill -- -"$scripts_pid" 2>/dev/null || true; exit $rc' EXIT
step "sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run sanitizer-build build build-test/sanitize -DCMAKE_BUILD_TYPE=Debug -DMVR_SANITIZE=ON -DMVR_BUILD_BENCH=OFF \
  -DMVR_WEB_PAGE_DIR="$plain_page"
step "sanitizer tests"
run sanitizer-tests run_tests build-test/sanitize
unset ASAN_OPTIONS UBSAN_OPTIONS
step "ThreadSanitizer build (engine, store, session and download tests)"
# Only the test programs of these folders (the engine's threads and locks). The GTK and
# WebKit tests stay out: those libraries and GLib are not built with the sanitizer, so TSan
# sees neither their locks nor their threads' hand-offs and reports races that are not there.
tsan_build() {
  cmake -S . -B build-test/tsan -G Ninja "${test_settings[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVR_TSAN=ON \
    -DMVR_BUILD_BENCH=OFF -DMVR_BUILD_WEB=OFF >/dev/null
  local tsan_targets
  mapfile -t tsan_targets < <(ninja -C build-test/tsan -t targets all |
    sed -n 's/^\(test_\(session\|db\|download\|e2e_engine_faults\)[a-z_]*\): phony$/\1/p')
  cache_stats cmake --build build-test/tsan -j "$jobs" --target "${tsan_targets[@]}"
}
run tsan-build tsan_build
step "ThreadSanitizer tests"
# The other folders' tests are not built here: CTest lists each of them as "..._NOT_BUILT".
# The job map's memory test is left out too: one thread reading 300 MB of pages, nothing for
# TSan to see, and minutes under it. tests/tsan.supp says what is suppressed and why.
run tsan-tests env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/tests/tsan.supp" \
  scripts/with-services.sh ctest --test-dir build-test/tsan --output-on-failure -j "$jobs" --no-tests=error \
  -E '_NOT_BUILT$|HugeTextsOfJobRowsAreCutSoTheMapStaysSmall'

step "demo, web, end-to-end and Windows scripts"
scripts_rc=0
wait "$scripts_pid" || scripts_rc=$?
cat "$scripts_log"
[ "$scripts_rc" = 0 ] || exit "$scripts_rc"
echo "all tests passed (${SECONDS} s)"
