#!/usr/bin/env bash
# Line coverage of the core (capture/, report/, cli/) reached by the fuzz
# corpus, with clang's source-based coverage: every fuzz target replays its
# checked-in corpus and regressions once. A second figure adds the golden
# cases and a few failures run through the tool itself, for what only a real
# process reaches (the entry's exits, run_capture and its file source).
# Usage: fuzz/coverage.sh [build folder], default build-fuzz-coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-fuzz-coverage}

tool() {
  for name in "$1-14" "$1"; do
    if command -v "$name" >/dev/null; then echo "$name"; return; fi
  done
  echo "coverage: $1 not found" >&2
  exit 1
}
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

targets=(fuzz_run_core fuzz_command_line fuzz_paths)
CC=clang CXX=clang++ cmake -S . -B "$build" -DVARNOK_FUZZ=ON -DVARNOK_FUZZ_COVERAGE=ON \
  -DVARNOK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --target "${targets[@]}" varnok_cover -j "$(nproc)" >/dev/null

prof="$src/$build/profiles"
rm -rf "$prof"
mkdir -p "$prof/corpus" "$prof/process"
for t in "${targets[@]}"; do
  dirs=("$src/fuzz/corpus/$t")
  [ -d "$src/fuzz/regressions/$t" ] && dirs+=("$src/fuzz/regressions/$t")
  LLVM_PROFILE_FILE="$prof/corpus/$t.profraw" "$build/fuzz/$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1
done

# The tool on every golden case (as the golden test runs them), then the
# failures that need a process: a folder, a pipe, a full disk, a closed
# standard output, its own output as input.
cover="$src/$build/fuzz/varnok_cover"
run() { LLVM_PROFILE_FILE="$prof/process/%p.profraw" "$cover" "$@" || true; }
(
  cd tests/golden
  while read -r name status args; do
    case "$name" in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2086  # the arguments are split as the table means
    run $args >/dev/null 2>&1
  done < TESTLIST
  run --json --stats hello.txt >/dev/null 2>&1
  run --help >/dev/null
  run --version >/dev/null
  run --colour hello.txt 2>/dev/null
  run . >/dev/null 2>&1
  cat hello.txt | run /dev/stdin >/dev/null 2>&1
  run hello.txt >/dev/full 2>/dev/null
  run --help >/dev/full 2>/dev/null
  run hello.txt >&- 2>/dev/null
  run - <hello.txt >/dev/null
  cat hello.txt | run --json - >/dev/null
  # A followed capture ends on SIGTERM like a finished one.
  LLVM_PROFILE_FILE="$prof/process/%p.profraw" timeout -s TERM 1 "$cover" --follow hello.txt >/dev/null || true
  tmp=$(mktemp)
  cp hello.txt "$tmp"
  run "$tmp" >>"$tmp" 2>/dev/null
  rm -f "$tmp"
)

core=(capture/*.cpp capture/*.hpp report/*.cpp report/*.hpp cli/*.cpp cli/*.hpp)
objects=()
for t in "${targets[@]}"; do objects+=(-object "$build/fuzz/$t"); done

"$profdata" merge -sparse "$prof"/corpus/*.profraw -o "$prof/corpus.profdata"
echo "== Line coverage of the core by the fuzz corpus"
"$cov" report "${objects[@]:1}" -instr-profile="$prof/corpus.profdata" "${core[@]}"

"$profdata" merge -sparse "$prof"/corpus/*.profraw "$prof"/process/*.profraw -o "$prof/all.profdata"
echo "== The same with the golden cases and failures run through the tool"
"$cov" report "${objects[@]:1}" -object "$cover" -instr-profile="$prof/all.profdata" "${core[@]}" | tail -n 1
