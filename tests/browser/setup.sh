#!/usr/bin/env bash
# What the browser tests need, made ready before they run (the CTest
# fixture "browser"): Debian's chromium, node and npm and the screenshot's
# font, installed when missing where this runs as root, and the lock
# file's npm packages (puppeteer-core, which brings no browser of its own)
# installed when node_modules does not hold that lock file's. A piece that
# is still missing fails here, so that no browser test is skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

missing=()
[ -n "${VARNOK_CHROMIUM:-}" ] || command -v chromium >/dev/null || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing+=(fonts-dejavu-core)
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "the browser tests need ${missing[*]} (Debian packages): install them, or run the tests once as root" >&2
    exit 1
  fi
fi

cd "$here"
if ! cmp -s package-lock.json node_modules/.varnok-package-lock.json 2>/dev/null; then
  echo "npm ci in tests/browser"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.varnok-package-lock.json
fi
