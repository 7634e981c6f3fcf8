#!/usr/bin/env bash
# The benchmark: builds a Release tree of its own, generates captures and
# times varnok against the xxd pipeline and cat on the same file, then the
# scale checks (N and 4N, peak memory, all-repeats, no-repeats) and the
# checksum of the report against bench/expected.sha256.
#
#   bench/run.sh            full run (a capture of about 115 MB)
#   bench/run.sh --smoke    small and quick, for CI
#
# Environment: PACKETS (200000), SCALE_PACKETS (80000), RUNS (7),
# BENCH_BUILD_DIR (build-bench), BENCH_WORK_DIR (a fresh temporary folder).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

PACKETS="${PACKETS:-200000}"
SCALE_PACKETS="${SCALE_PACKETS:-80000}"
RUNS="${RUNS:-7}"
SMOKE=0
if [ "${1:-}" = "--smoke" ]; then
  SMOKE=1
  PACKETS=5000 SCALE_PACKETS=2000 RUNS=1
fi
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
WORK="${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench.XXXXXX")}"
mkdir -p "$WORK"
[ -n "${BENCH_WORK_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT

echo "== build ($BUILD, Release)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > "$WORK/cmake.log" || { cat "$WORK/cmake.log"; exit 1; }
targets=(varnok gen_capture peak_rss)
if [ "$SMOKE" = 0 ] && grep -q '^varnok_bench:' <(cmake --build "$BUILD" --target help 2>/dev/null | sed 's/^\.\.\. //;s/$/:/'); then
  targets+=(varnok_bench)
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" > "$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }
VARNOK="$BUILD/varnok"
GEN="$BUILD/bench/gen_capture"


# gen PACKETS MODE: writes $WORK/MODE-PACKETS.txt and prints its name.
gen() {
  local file="$WORK/$2-$1.txt"
  [ -f "$file" ] || "$GEN" "$1" "$2" > "$file" 2> "$WORK/$2-$1.gen"
  printf '%s\n' "$file"
}

failures=0
# calc EXPR: arithmetic and comparisons (1 or 0) on decimals.
calc() { awk "BEGIN { print ($1) }"; }
# check NAME: stdin's sha256 against the recorded one.
check() {
  local want got
  got="$(sha256sum | cut -d' ' -f1)"
  want="$(awk -v n="$1" '$2 == n { print $1 }' "$ROOT/bench/expected.sha256")"
  if [ -z "$want" ]; then
    echo "   $1: no recorded checksum ($got)"
  elif [ "$want" != "$got" ]; then
    echo "   $1: CHECKSUM MISMATCH: got $got, recorded $want"
    failures=$((failures + 1))
  else
    echo "   $1: checksum ok"
  fi
}

# seconds CMD...: wall time of one run of the command.
seconds() {
  local t0=$EPOCHREALTIME
  "$@"
  calc "$EPOCHREALTIME - $t0"
}
# median T...: the median of the times given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%.4f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# median_seconds CMD...: median wall time of RUNS runs of the command.
median_seconds() {
  local i times=()
  for ((i = 0; i < RUNS; i++)); do times+=("$(seconds "$@")"); done
  median "${times[@]}"
}

# peak_kb CMD...: the command's maximum resident set size in kB.
peak_kb() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$@" 2>&1 > /dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
  else
    "$BUILD/bench/peak_rss" "$@"
  fi
}

size_mb() { calc "$(wc -c < "$1") / 1000000"; }
ratio() { printf '%.2f' "$(calc "$1 / $2")"; }
run_varnok() { "$VARNOK" "$1" > /dev/null; }
run_xxd() { xxd -r -p "$1" | xxd -c 18 > /dev/null; }
run_cat() { cat "$1" > /dev/null; }

echo "== captures and report checksums"
CAPTURE="$(gen "$PACKETS" mixed)"
ALL="$(gen "$PACKETS" all-repeats)"
NONE="$(gen "$PACKETS" no-repeats)"
SMALL="$(gen "$SCALE_PACKETS" mixed)"
LARGE="$(gen "$((4 * SCALE_PACKETS))" mixed)"
cat "$WORK"/mixed-"$PACKETS".gen
for f in "$CAPTURE" "$ALL" "$NONE"; do
  name="$(basename "$f" .txt)"
  check "capture-$name" < "$f"
  "$VARNOK" "$f" | check "report-$name"
done

MB="$(size_mb "$CAPTURE")"
echo "== timings on $(basename "$CAPTURE") ($(printf '%.1f' "$MB") MB), median of $RUNS runs"
run_cat "$CAPTURE"  # warm the page cache
# Rounds of one run each, so that a busy spell of the machine falls on all
# three alike.
tv=() tx=() tc=()
for ((i = 0; i < RUNS; i++)); do
  tv+=("$(seconds run_varnok "$CAPTURE")")
  tx+=("$(seconds run_xxd "$CAPTURE")")
  tc+=("$(seconds run_cat "$CAPTURE")")
done
T_VARNOK="$(median "${tv[@]}")"
T_XXD="$(median "${tx[@]}")"
T_CAT="$(median "${tc[@]}")"
mbps() { printf '%.0f' "$(calc "$1 / $2")"; }
printf '   %-34s %8.3f s  %6s MB/s\n' "varnok > /dev/null" "$T_VARNOK" "$(mbps "$MB" "$T_VARNOK")" \
  "xxd -r -p | xxd -c 18 > /dev/null" "$T_XXD" "$(mbps "$MB" "$T_XXD")" \
  "cat > /dev/null" "$T_CAT" "$(mbps "$MB" "$T_CAT")"
SPEEDUP="$(ratio "$T_XXD" "$T_VARNOK")"
echo "   varnok/xxd time ratio $(ratio "$T_VARNOK" "$T_XXD") (varnok ${SPEEDUP}x faster)," \
  "varnok/cat time ratio $(ratio "$T_VARNOK" "$T_CAT")"

echo "== scale"
sed 's/^gen_capture: /   /' "$WORK/mixed-$SCALE_PACKETS.gen" "$WORK/mixed-$((4 * SCALE_PACKETS)).gen"
tn=() t4=()
for ((i = 0; i < RUNS; i++)); do
  tn+=("$(seconds run_varnok "$SMALL")")
  t4+=("$(seconds run_varnok "$LARGE")")
done
T_N="$(median "${tn[@]}")"
T_4N="$(median "${t4[@]}")"
SCALE="$(ratio "$T_4N" "$T_N")"
M_N="$(peak_kb "$VARNOK" "$SMALL")"
M_4N="$(peak_kb "$VARNOK" "$LARGE")"
printf '   N  = %7d packets %7.1f MB  %7.3f s  peak %6d kB\n' "$SCALE_PACKETS" "$(size_mb "$SMALL")" "$T_N" "$M_N"
printf '   4N = %7d packets %7.1f MB  %7.3f s  peak %6d kB\n' "$((4 * SCALE_PACKETS))" "$(size_mb "$LARGE")" "$T_4N" "$M_4N"
echo "   time 4N/N $SCALE"
M_MAX=0
for f in "$ALL" "$NONE"; do
  t="$(median_seconds run_varnok "$f")"
  m="$(peak_kb "$VARNOK" "$f")"
  [ "$m" -gt "$M_MAX" ] && M_MAX="$m"
  printf '   %-22s %7.1f MB  %7.3f s  %6s MB/s  peak %6d kB\n' "$(basename "$f" .txt)" "$(size_mb "$f")" "$t" \
    "$(mbps "$(size_mb "$f")" "$t")" "$m"
done
for m in "$M_N" "$M_4N"; do [ "$m" -gt "$M_MAX" ] && M_MAX="$m"; done

if [ "$SMOKE" = 0 ] && [ -x "$BUILD/bench/varnok_bench" ]; then
  echo "== hot functions"
  "$BUILD/bench/varnok_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(bm_|Benchmark|-)' || true
fi

# The seen set under attack and at scale, with its own target lines.
bash "$ROOT/bench/seen.sh" $([ "$SMOKE" = 1 ] && echo --smoke) "$BUILD" "$WORK" || failures=$((failures + 1))

# Standard input from a pipe against the same capture by path.
bash "$ROOT/bench/pipe.sh" $([ "$SMOKE" = 1 ] && echo --smoke) "$BUILD" "$CAPTURE" || failures=$((failures + 1))

echo "== targets"
verdict() { if [ "$1" = 1 ]; then echo "met    $2"; else echo "MISSED $2"; fi; }
if [ "$SMOKE" = 1 ]; then
  echo "   (smoke run: timings too small to judge)"
else
  verdict "$(calc "$SPEEDUP >= 10")" ">= 10x faster than the xxd pipeline (${SPEEDUP}x)"
  verdict "$(calc "$MB / $T_VARNOK >= 400")" ">= 400 MB/s ($(mbps "$MB" "$T_VARNOK") MB/s)"
  verdict "$(calc "$M_MAX < 8192")" "peak memory < 8 MB (max $M_MAX kB; N $M_N kB, 4N $M_4N kB)"
  verdict "$(calc "$SCALE <= 4.4")" "4N at most 4.4x N ($SCALE)"
fi
if [ "$failures" != 0 ]; then
  echo "$failures checksum mismatch(es): the report is not what it was" >&2
  exit 1
fi
