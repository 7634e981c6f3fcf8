#!/usr/bin/env bash
# The --html page in headless Chromium (the tests labelled "browser"):
# the example's page, hostile captures, the load time of a 200,000-packet
# page, and the screenshot in doc/, made afresh as build/doc/html-page.png
# and held against the committed one. Debian's chromium and the tests'
# npm packages (puppeteer-core, which brings no browser of its own) are
# installed when missing; a missing piece then fails the step rather than
# skipping its tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
# The screenshot's font, so that it looks the same on every machine.
[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing+=(fonts-dejavu-core)
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci only when the installed packages are not those of the lock file.
(
  cd tests/browser
  if ! cmp -s package-lock.json node_modules/.varnok-package-lock.json 2>/dev/null; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.varnok-package-lock.json
  fi
)

VARNOK_BROWSER_REQUIRED=1 ctest --preset release -L browser
