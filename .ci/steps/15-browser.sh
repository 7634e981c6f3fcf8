#!/usr/bin/env bash
# The --html page in headless Chromium (the tests labelled "browser"):
# the example's page, hostile captures, a large page, the page that
# --serve serves while a followed capture grows and its server restarts
# (on loopback), and the screenshots in doc/, made afresh in build/doc/
# and held against the committed ones.
# The test browser_setup installs what they need (Debian packages as root,
# the lock file's npm packages) or fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --preset release -L browser
