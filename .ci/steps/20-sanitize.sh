#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UBSan. The preset
# leaves out the cases that measure or limit memory (label "memory"): the
# sanitizers' shadow memory would swamp them, so they run in the normal build;
# and the browser's (label "browser"), which test the page, not the program.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
