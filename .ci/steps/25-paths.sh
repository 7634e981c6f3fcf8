#!/usr/bin/env bash
# The unit and golden tests again on each lower vector level, forced with
# VARNOK_SIMD: the main run took the best level the machine has. The fault
# cases, the memory-measuring ones, the build without GoogleTest and the
# browser's do not depend on the level. Then the portable path alone
# (VARNOK_NO_SIMD, what other processors compile) must compile with the
# project's warnings.
set -euo pipefail
cd "$(dirname "$0")/../.."
for level in scalar sse2 ssse3; do
  echo "-- VARNOK_SIMD=$level"
  VARNOK_SIMD="$level" ctest --preset release -LE 'memory|browser' -E '^Fault' --parallel "$(nproc)"
done
echo "-- VARNOK_NO_SIMD"
for f in base/simd.cpp capture/hex.cpp report/dump.cpp report/tags.cpp report/text.cpp cli/text_search.cpp; do
  "${CXX:-g++}" -std=c++20 -DVARNOK_NO_SIMD -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual \
    -Wformat=2 -Werror -I. -Ibuild/generated "$f"
done
echo "portable path compiles"
