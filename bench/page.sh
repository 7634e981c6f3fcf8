#!/usr/bin/env bash
# The --html page in headless Chromium: first rows, a filter, a sort and
# scrolling on pages of the mixed capture (bench/page.mjs). Uses a built
# tree (the release preset's by default) and what the browser tests use
# (tests/browser/setup.sh installs it).
#
#   bench/page.sh [--smoke] [BUILD_DIR]     sizes: PAGE_PACKETS ("200000 1000000"; smoke: 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
sizes="${PAGE_PACKETS:-200000 1000000}"
if [ "${1:-}" = "--smoke" ]; then
  sizes=2000
  shift
fi
build="$(cd "${1:-build}" && pwd)"
bash tests/browser/setup.sh
# shellcheck disable=SC2086
VARNOK="$build/varnok" VARNOK_GEN_CAPTURE="$build/bench/gen_capture" node bench/page.mjs $sizes
