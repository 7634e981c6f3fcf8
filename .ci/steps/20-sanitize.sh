#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UBSan. The gigabyte
# cases (label "big") check peak memory, which the sanitizers' own shadow
# memory would swamp; they run in the normal build.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --label-exclude big
