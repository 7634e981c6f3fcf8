#!/usr/bin/env bash
# One browser test file under node's test runner, for CTest:
#   run.sh VARNOK TEST.mjs
# setup.sh (the fixture every browser test requires) has installed what
# they need; VARNOK_CHROMIUM may name another browser.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export VARNOK="$1"
exec node --test --test-reporter=spec "$here/$2"
