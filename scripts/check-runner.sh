#!/usr/bin/env bash
# Checks the test run's own verdict: scripts/test.sh with every step a stand-in must exit 0
# when all pass, whether the scripts' background group is gone by the end or has left a
# process behind, and non-zero when any one step fails, the background scripts' among them.
# It builds and runs nothing else, so it takes a few seconds.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
steps=(setup checks plain-build clang-tidy plain-tests sanitizer-build sanitizer-tests tsan-build tsan-tests)
for s in scripts/test-*.sh; do steps+=("$(basename "$s" .sh)"); done

bad=0
verdict() { # expected-status-kind, description, environment...
  local want=$1 what=$2 rc; shift 2
  env "$@" MVR_RUNNER_STUB=1 bash scripts/test.sh >/dev/null 2>&1 </dev/null
  rc=$?
  if { [ "$want" = pass ] && [ "$rc" != 0 ]; } || { [ "$want" = fail ] && [ "$rc" = 0 ]; }; then
    echo "the test run's verdict is wrong: $what exited $rc" >&2
    bad=1
  fi
}
verdict pass "every step passing"
# A process of the scripts' group still alive at the end: the run ends it and still passes.
verdict pass "every step passing, a helper of the scripts left running" MVR_RUNNER_LINGER=1
for s in "${steps[@]}"; do verdict fail "step $s failing" MVR_RUNNER_FAIL="$s"; done
[ "$bad" = 0 ] && echo "the test run's verdict: checked with ${#steps[@]} failing steps"
exit $bad
