#!/usr/bin/env bash
# One browser test file under node's test runner, for CTest:
#   run.sh VARNOK TEST.mjs
# Without node, the installed puppeteer-core (npm ci here) or a Chromium
# the test is skipped (status 77), unless VARNOK_BROWSER_REQUIRED=1, as in
# CI, where the browser step installs them first.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
missing=""
command -v node > /dev/null || missing="node"
[ -d "$here/node_modules/puppeteer-core" ] || missing="${missing:+$missing, }puppeteer-core (npm ci in tests/browser)"
if [ -z "${VARNOK_CHROMIUM:-}" ] && ! command -v chromium > /dev/null && ! command -v chromium-browser > /dev/null &&
  ! command -v google-chrome > /dev/null; then
  missing="${missing:+$missing, }chromium"
fi
if [ -n "$missing" ]; then
  echo "browser test skipped: no $missing"
  [ "${VARNOK_BROWSER_REQUIRED:-0}" = 1 ] && exit 1
  exit 77
fi
export VARNOK="$1"
exec node --test --test-reporter=spec "$here/$2"
