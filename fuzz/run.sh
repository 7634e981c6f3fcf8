#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz and runs one of them for the given
# seconds: fuzz/run.sh [TARGET [SECONDS [libFuzzer arguments...]]], by
# default fuzz_run_core for 120 s (e.g. -jobs=3 -workers=3 at the end).
# Targets: fuzz_run_core, fuzz_command_line, fuzz_paths, fuzz_seen, fuzz_threads.
# Exits non-zero on any finding; crashing inputs land in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-fuzz_run_core}
seconds=${2:-120}
shift 2 || shift $# || true

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DVARNOK_FUZZ=ON -DVARNOK_FUZZ_COVERAGE=OFF \
  -DVARNOK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j "$(nproc)" >/dev/null

mkdir -p "$build/corpus/$target" "$build/findings"
src=$PWD
seeds=("$src/fuzz/corpus/$target" "$src/fuzz/regressions/$target")
# Raw golden captures are seeds too: their first bytes just read as some
# control header.
[ "$target" = fuzz_run_core ] && seeds+=("$src/tests/golden")
args=()
[ -f "fuzz/$target.dict" ] && args+=("-dict=$src/fuzz/$target.dict")
existing=()
for d in "${seeds[@]}"; do [ -d "$d" ] && existing+=("$d"); done
cd "$build"  # -jobs writes its fuzz-N.log files into the current folder
exec "fuzz/$target" "corpus/$target" "${existing[@]}" "${args[@]}" \
  -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=20 \
  -artifact_prefix="findings/$target-" -print_final_stats=1 "$@"
