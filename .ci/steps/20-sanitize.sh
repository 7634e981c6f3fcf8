#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UBSan. The cases that
# measure or limit memory (label "memory") run in the normal build only: the
# sanitizers' shadow memory would swamp them.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --label-exclude memory
