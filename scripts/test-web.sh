#!/usr/bin/env bash
# The web interface's tests: its pure functions under the node test runner, then the built page
# in headless Chromium against a stand-in of the shell's bridge. Screenshots of each view are
# left in web/test-results/. MVR_WEB_PAGE_DIR names a page already built from these sources
# (scripts/test.sh passes the plain tree's); without it the page is built here.
set -euo pipefail
cd "$(dirname "$0")/../web"

if [ ! -d node_modules ] || ! cmp -s package-lock.json node_modules/.installed-lock; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi

if [ -z "${MVR_WEB_PAGE_DIR:-}" ]; then
  echo "-- building the page"
  npm run --silent build >/dev/null
fi

status=0
echo "-- pure functions"
node --test --test-reporter=spec tests/unit/ || status=1
echo "-- the page in Chromium"
rm -rf test-results
node --test --test-reporter=spec --test-concurrency=1 --test-timeout=120000 tests/browser/ || status=1
exit $status
