#!/usr/bin/env bash
# Builds the fuzzer in build-fuzz and runs it for the given seconds (default
# 120). Extra arguments go to libFuzzer (e.g. -jobs=3 -workers=3).
# Exits non-zero on any finding; crashing inputs land in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DVARNOK_FUZZ=ON -DVARNOK_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target varnok_fuzz -j 2 >/dev/null

mkdir -p "$build/corpus" "$build/findings"
src=$PWD
cd "$build"  # -jobs writes its fuzz-N.log files into the current folder
# Raw golden captures are seeds too: their first bytes just read as some
# control header.
exec fuzz/varnok_fuzz corpus "$src/fuzz/corpus" "$src/tests/golden" \
  -max_total_time="$seconds" -max_len=32768 -rss_limit_mb=2048 -timeout=20 \
  -artifact_prefix=findings/ -print_final_stats=1 "$@"
