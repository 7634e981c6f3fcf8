#!/usr/bin/env bash
# The unit and golden tests again on each lower vector level, forced with
# VARNOK_SIMD: the main run took the best level the machine has. The fault
# cases and the memory-measuring ones do not depend on the level.
set -euo pipefail
cd "$(dirname "$0")/../.."
for level in scalar sse2 ssse3; do
  echo "-- VARNOK_SIMD=$level"
  VARNOK_SIMD="$level" ctest --preset release -LE memory -E '^Fault' --parallel "$(nproc)"
done
