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

targets=(fuzz_run_core fuzz_command_line fuzz_paths fuzz_seen)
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

# The tool on every golden case (as the golden test runs them), then what
# needs a process: a folder, a pipe, a full disk, a closed standard output,
# its own output as input, each vector level and seed named in the
# environment, a followed capture that is appended to, truncated and
# replaced, and address-space limits that run the command line and the
# seen set out of memory.
cover="$src/$build/fuzz/varnok_cover"
export LLVM_PROFILE_FILE="$prof/process/%p.profraw"
run() { "$cover" "$@" || true; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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
  # Nothing written before the close: only closing standard output fails.
  run --json - </dev/null >&- 2>/dev/null
  run >&- 2>/dev/null
  run - <hello.txt >/dev/null
  cat hello.txt | run --json - >/dev/null
  cp hello.txt "$tmp/self.txt"
  run "$tmp/self.txt" >>"$tmp/self.txt" 2>/dev/null
  for level in scalar sse2 ssse3 avx2 other; do
    VARNOK_SIMD=$level run cap_filter_repeat.txt >/dev/null
  done
  for seed in 12345 0x9aBF 0XFF 0x 12z 0xg ''; do
    VARNOK_SEEN_SEED=$seed run cap_repeats.txt >/dev/null
  done
)

# A followed capture: appended to, truncated, replaced, then stopped by
# SIGTERM as the end of a file stops a run. Without a descriptor to spare
# for change notices, the follow looks at the file on a timer instead.
hello=tests/golden/hello.txt
follow() {
  local log=$1 file=$tmp/followed.txt
  shift
  cp "$hello" "$file"
  "$@" "$cover" --follow "$file" >/dev/null 2>>"$log" &
  local pid=$!
  sleep 0.4; cat "$hello" >>"$file"
  sleep 0.4; : >"$file"; cat "$hello" >>"$file"
  sleep 0.4; cp "$hello" "$file.new"; mv "$file.new" "$file"
  sleep 0.6; kill -TERM "$pid"
  wait "$pid" || true
}
follow "$tmp/follow.log"
follow "$tmp/follow.log" prlimit --nofile=4
# A stop signal while a write waits on a full pipe cuts the write short.
python3 -c 'import sys; sys.stdout.write(open(sys.argv[1]).read() * 4000)' "$hello" >"$tmp/large.txt"
{ "$cover" --follow "$tmp/large.txt" & echo $! >"$tmp/pid"; } | { sleep 0.8; cat >/dev/null; } &
sleep 0.4; kill -TERM "$(cat "$tmp/pid")"; wait || true

# Address-space limits stepped up from where the tool cannot load until it
# runs: the command line's strings fail in a narrow band of them, the seen
# set's growth in a wider one above.
long_path=$tmp/$(printf 'x%.0s' $(seq 120000))
python3 - "$tmp/mans.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for man in range(1 << 16):
        f.write(f"{man:06X}030702000000000000000000000000\n48656C6C6F2C20726164696F20776F726C64\n\n")
PY
limited() { # kilobytes, then the command; prints the status
  local status=0
  prlimit --as=$(($1 << 10)) "${@:2}" >/dev/null 2>&1 || status=$?
  echo "$status"
}
# From the smallest limit the tool loads at, small steps up: the command
# line's strings fail there, or even the exception that would report it.
for ((kb = 2048; kb < 131072; kb += 32)); do
  [ "$(limited "$kb" "$cover" -m 5 "$long_path")" = 1 ] && break
done
for ((step = 0; step < 64; step++)); do
  limited $((kb + 16 * step)) "$cover" -m 5 "$long_path" >/dev/null
done
for ((mb = kb >> 10; mb < 512; mb += 1)); do
  [ "$(limited $((mb << 10)) "$cover" -m -1 "$tmp/mans.txt")" = 0 ] && break
done
unset LLVM_PROFILE_FILE

core=(capture/*.cpp capture/*.hpp report/*.cpp report/*.hpp cli/*.cpp cli/*.hpp)
objects=()
for t in "${targets[@]}"; do objects+=(-object "$build/fuzz/$t"); done

report() {
  "$cov" report "${objects[@]:1}" "$@" "${core[@]}"
}
total() {
  awk '$1 == "TOTAL" { print $10 " of lines (" $8 - $9 " of " $8 ")" }'
}
"$profdata" merge -sparse "$prof"/corpus/*.profraw -o "$prof/corpus.profdata"
echo "== Line coverage of the core by the fuzz corpus"
report -instr-profile="$prof/corpus.profdata" | tee "$prof/corpus.txt"

"$profdata" merge -sparse "$prof"/corpus/*.profraw "$prof"/process/*.profraw -o "$prof/all.profdata"
echo "== The same with the golden cases and failures run through the tool"
report -object "$cover" -instr-profile="$prof/all.profdata" | tee "$prof/all.txt"

echo "== Total line coverage of the core"
echo "fuzz corpus alone:        $(total <"$prof/corpus.txt")"
echo "with the tool's own runs: $(total <"$prof/all.txt")"
