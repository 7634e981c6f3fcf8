#!/usr/bin/env bash
# The benchmark: builds a Release tree of its own and one of an older
# release (BASELINE_COMMIT), generates captures and times, in interleaved
# rounds on the same files: varnok against the older release on a mixed
# capture, one of 30-block plain-text packets and one that is 90% e-mail;
# the xxd pipeline and cat; varnok reading in line rather than ahead on a
# thread; varnok writing to a file on tmpfs, with its
# writer thread and with the writes in line, against a read-and-write
# floor (bench/floor, its read buffer on a page and 16 bytes into one);
# --json, --html and --stats, with the page's size against the JSON Lines';
# the report into `cat` and `wc -c`; a capture of small packets with and
# without --stats. Every row is shown as a ratio to varnok mixed >
# /dev/null in the same rounds. Then
# the scale checks (N and 4N, peak memory, all-repeats, no-repeats), the
# seen set (bench/seen.sh), --watch with 100 rules (bench/watch.sh), a pipe
# (bench/pipe.sh), --mqtt to a local broker (bench/broker.sh), --serve and
# its clients (bench/serve.sh), --threads on a
# gigabyte (bench/threads.sh; not in the smoke run) and the checksums of
# the reports: against bench/expected.sha256, and byte for byte against the
# older release's.
#
#   bench/run.sh            full run (captures of about 100 to 150 MB)
#   bench/run.sh --smoke    small and quick, for CI; no timing targets
#
# Environment: PACKETS (200000), SCALE_PACKETS (80000), RUNS (7),
# THREADS_PACKETS (1800000, about 1 GB),
# BASELINE_COMMIT (b5f084e; "none" skips it), BENCH_BUILD_DIR (build-bench),
# BENCH_BASE_DIR (build-bench-base), BENCH_WORK_DIR (a fresh temporary
# folder), BENCH_TMPFS (/dev/shm: where the report file goes).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

PACKETS="${PACKETS:-200000}"
SCALE_PACKETS="${SCALE_PACKETS:-80000}"
RUNS="${RUNS:-7}"
BASELINE_COMMIT="${BASELINE_COMMIT:-b5f084e}"
SMOKE=0
if [ "${1:-}" = "--smoke" ]; then
  SMOKE=1
  PACKETS=5000 SCALE_PACKETS=2000 RUNS=1
fi
# 30-block packets are about 2.5 times the mixed ones.
PLAIN_PACKETS=$((PACKETS * 2 / 5))
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
WORK="${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/varnok-bench.XXXXXX")}"
mkdir -p "$WORK"
[ -n "${BENCH_WORK_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT

echo "== build ($BUILD, Release)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > "$WORK/cmake.log" || { cat "$WORK/cmake.log"; exit 1; }
targets=(varnok gen_capture peak_rss floor serve_bench)
if [ "$SMOKE" = 0 ] && grep -q '^varnok_bench:' <(cmake --build "$BUILD" --target help 2>/dev/null | sed 's/^\.\.\. //;s/$/:/'); then
  targets+=(varnok_bench)
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" > "$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }
VARNOK="$BUILD/varnok"
GEN="$BUILD/bench/gen_capture"
FLOOR="$BUILD/bench/floor"

# The older release, built from its own sources (git archive) in a folder
# of its own; kept between runs and rebuilt when the commit changes.
BASE_VARNOK=""
if [ "$BASELINE_COMMIT" != none ]; then
  BASE_DIR="${BENCH_BASE_DIR:-$ROOT/build-bench-base}"
  if base_rev="$(git -C "$ROOT" rev-parse --verify --quiet "$BASELINE_COMMIT^{commit}")"; then
    echo "== build of the baseline $BASELINE_COMMIT ($BASE_DIR, Release)"
    if [ ! -x "$BASE_DIR/build/varnok" ] || [ "$(cat "$BASE_DIR/commit" 2>/dev/null)" != "$base_rev" ]; then
      rm -rf "$BASE_DIR"
      mkdir -p "$BASE_DIR/src"
      git -C "$ROOT" archive "$base_rev" | tar -x -C "$BASE_DIR/src"
      { cmake -S "$BASE_DIR/src" -B "$BASE_DIR/build" -DCMAKE_BUILD_TYPE=Release -DVARNOK_BUILD_TESTS=OFF &&
        cmake --build "$BASE_DIR/build" -j "$(nproc)" --target varnok; } > "$WORK/base-build.log" 2>&1 ||
        { cat "$WORK/base-build.log"; exit 1; }
      echo "$base_rev" > "$BASE_DIR/commit"
    fi
    BASE_VARNOK="$BASE_DIR/build/varnok"
  else
    echo "== baseline $BASELINE_COMMIT is not in this clone: no comparison"
  fi
fi


# gen PACKETS MODE: writes $WORK/MODE-PACKETS.txt and prints its name.
gen() {
  local file="$WORK/$2-$1.txt"
  [ -f "$file" ] || "$GEN" "$1" "$2" > "$file" 2> "$WORK/$2-$1.gen"
  printf '%s\n' "$file"
}

failures=0
. "$ROOT/bench/lib.sh"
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


size_mb() { calc "$(wc -c < "$1") / 1000000"; }
ratio() { printf '%.2f' "$(calc "$1 / $2")"; }
run_varnok() { "$VARNOK" "$1" > /dev/null; }
run_varnok_inline() { VARNOK_READ_AHEAD=off "$VARNOK" "$1" > /dev/null; }
run_json() { "$VARNOK" --json "$1" > /dev/null; }
run_stats() { "$VARNOK" --stats "$1" > /dev/null 2> /dev/null; }
run_html() { "$VARNOK" --html "$1" > /dev/null; }
run_base() { "$BASE_VARNOK" "$1" > /dev/null; }
run_to_file() { "$VARNOK" "$1" > "$OUT_FILE"; }
run_to_file_inline() { VARNOK_WRITER_THREAD=off "$VARNOK" "$1" > "$OUT_FILE"; }
run_floor() { "$FLOOR" "$1" "$2" > "$OUT_FILE"; }
run_floor_unaligned() { "$FLOOR" --unaligned "$1" "$2" > "$OUT_FILE"; }
run_floor_null() { "$FLOOR" "$@" > /dev/null; }
run_xxd() { xxd -r -p "$1" | xxd -c 18 > /dev/null; }
run_cat() { cat "$1" > /dev/null; }
run_into_cat() { "$VARNOK" "$1" | cat > /dev/null; }
run_into_wc() { "$VARNOK" "$1" | wc -c > /dev/null; }
run_base_into_cat() { "$BASE_VARNOK" "$1" | cat > /dev/null; }

echo "== captures and report checksums"
CAPTURE="$(gen "$PACKETS" mixed)"
ALL="$(gen "$PACKETS" all-repeats)"
NONE="$(gen "$PACKETS" no-repeats)"
SMALL="$(gen "$SCALE_PACKETS" mixed)"
LARGE="$(gen "$((4 * SCALE_PACKETS))" mixed)"
cat "$WORK"/mixed-"$PACKETS".gen
PLAIN="$(gen "$PLAIN_PACKETS" plain30)"
MAIL="$(gen "$PACKETS" mail90)"
# Small packets from 100 000 MANs: the summary's tables grow with nearly
# every packet, and its share of each packet's work is the largest.
SMALLPK="$(gen "$((PACKETS * 2))" small)"
for f in "$CAPTURE" "$ALL" "$NONE"; do
  name="$(basename "$f" .txt)"
  check "capture-$name" < "$f"
  "$VARNOK" "$f" | check "report-$name"
  "$VARNOK" --json "$f" | check "json-$name"
done
for f in "$PLAIN" "$MAIL" "$SMALLPK"; do sed 's/^gen_capture: /   /' "${f%.txt}.gen"; done
# same_as_base FILE: the report byte for byte the older release's.
same_as_base() {
  if cmp -s <("$VARNOK" "$1") <("$BASE_VARNOK" "$1"); then
    echo "   $(basename "$1" .txt): report the same as $BASELINE_COMMIT's"
  else
    echo "   $(basename "$1" .txt): REPORT DIFFERS from $BASELINE_COMMIT's"
    failures=$((failures + 1))
  fi
}
if [ -n "$BASE_VARNOK" ]; then
  for f in "$CAPTURE" "$PLAIN" "$MAIL"; do same_as_base "$f"; done
fi

MB="$(size_mb "$CAPTURE")"
MB_PLAIN="$(size_mb "$PLAIN")"
MB_MAIL="$(size_mb "$MAIL")"
MB_SMALLPK="$(size_mb "$SMALLPK")"
# The report goes to a file on tmpfs where there is one: the file's cost is
# then the kernel's copy, as for the floor.
TMPFS="${BENCH_TMPFS:-/dev/shm}"
[ -d "$TMPFS" ] && [ -w "$TMPFS" ] || TMPFS="$WORK"
OUT_FILE="$(mktemp "$TMPFS/varnok-bench-out.XXXXXX")"
trap 'rm -f "$OUT_FILE"; [ -n "${BENCH_WORK_DIR:-}" ] || rm -rf "$WORK"' EXIT
REPORT_BYTES="$("$VARNOK" "$CAPTURE" | wc -c)"
echo "== timings, median of $RUNS interleaved rounds"
echo "   $(basename "$CAPTURE") $(printf '%.1f' "$MB") MB, $(basename "$PLAIN") $(printf '%.1f' "$MB_PLAIN") MB," \
  "$(basename "$MAIL") $(printf '%.1f' "$MB_MAIL") MB, $(basename "$SMALLPK") $(printf '%.1f' "$MB_SMALLPK") MB;" \
  "report file in $TMPFS"
for f in "$CAPTURE" "$PLAIN" "$MAIL" "$SMALLPK"; do run_cat "$f"; done  # warm the page cache
# Rounds of one run each, so that a busy spell of the machine falls on all
# alike.
tv=() tvi=() tx=() tc=() tb=() tvp=() tbp=() tvm=() tbm=() tf=() tfi=() tff=() tffu=() tfn=() tfnu=() tj=() th=() ts=()
tpc=() tpw=() tbc=() tsp=() tsps=()
for ((i = 0; i < RUNS; i++)); do
  tv+=("$(seconds run_varnok "$CAPTURE")")
  tvi+=("$(seconds run_varnok_inline "$CAPTURE")")
  ts+=("$(seconds run_stats "$CAPTURE")")
  tpc+=("$(seconds run_into_cat "$CAPTURE")")
  tpw+=("$(seconds run_into_wc "$CAPTURE")")
  tsp+=("$(seconds run_varnok "$SMALLPK")")
  tsps+=("$(seconds run_stats "$SMALLPK")")
  tj+=("$(seconds run_json "$CAPTURE")")
  th+=("$(seconds run_html "$CAPTURE")")
  tx+=("$(seconds run_xxd "$CAPTURE")")
  tc+=("$(seconds run_cat "$CAPTURE")")
  tf+=("$(seconds run_to_file "$CAPTURE")")
  tfi+=("$(seconds run_to_file_inline "$CAPTURE")")
  tff+=("$(seconds run_floor "$CAPTURE" "$REPORT_BYTES")")
  tffu+=("$(seconds run_floor_unaligned "$CAPTURE" "$REPORT_BYTES")")
  tfn+=("$(seconds run_floor_null "$CAPTURE" "$REPORT_BYTES")")
  tfnu+=("$(seconds run_floor_null --unaligned "$CAPTURE" "$REPORT_BYTES")")
  tvp+=("$(seconds run_varnok "$PLAIN")")
  tvm+=("$(seconds run_varnok "$MAIL")")
  if [ -n "$BASE_VARNOK" ]; then
    tb+=("$(seconds run_base "$CAPTURE")")
    tbp+=("$(seconds run_base "$PLAIN")")
    tbm+=("$(seconds run_base "$MAIL")")
    tbc+=("$(seconds run_base_into_cat "$CAPTURE")")
  fi
done
T_VARNOK="$(median "${tv[@]}")"
T_VARNOK_INLINE="$(median "${tvi[@]}")"
T_JSON="$(median "${tj[@]}")"
T_STATS="$(median "${ts[@]}")"
T_HTML="$(median "${th[@]}")"
T_XXD="$(median "${tx[@]}")"
T_CAT="$(median "${tc[@]}")"
T_FILE="$(median "${tf[@]}")"
T_FILE_INLINE="$(median "${tfi[@]}")"
T_FLOOR="$(median "${tff[@]}")"
T_FLOOR_UNALIGNED="$(median "${tffu[@]}")"
T_FLOOR_NULL="$(median "${tfn[@]}")"
T_FLOOR_NULL_UNALIGNED="$(median "${tfnu[@]}")"
T_PLAIN="$(median "${tvp[@]}")"
T_MAIL="$(median "${tvm[@]}")"
T_INTO_CAT="$(median "${tpc[@]}")"
T_INTO_WC="$(median "${tpw[@]}")"
T_SMALLPK="$(median "${tsp[@]}")"
T_SMALLPK_STATS="$(median "${tsps[@]}")"
mbps() { printf '%.0f' "$(calc "$1 / $2")"; }
# Each row with its time as a ratio to the first row's, of the same rounds.
row() { printf '   %-44s %8.3f s  %6s MB/s  %6.2fx\n' "$1" "$2" "$(mbps "$3" "$2")" "$(calc "$2 / $T_VARNOK")"; }
echo "   (last column: the time against varnok mixed > /dev/null)"
row "varnok mixed > /dev/null" "$T_VARNOK" "$MB"
row "varnok mixed > /dev/null, reads in line" "$T_VARNOK_INLINE" "$MB"
if [ -n "$BASE_VARNOK" ]; then
  T_BASE="$(median "${tb[@]}")" T_BASE_PLAIN="$(median "${tbp[@]}")" T_BASE_MAIL="$(median "${tbm[@]}")"
  row "$BASELINE_COMMIT mixed > /dev/null" "$T_BASE" "$MB"
  T_BASE_INTO_CAT="$(median "${tbc[@]}")"
fi
row "varnok plain30 > /dev/null" "$T_PLAIN" "$MB_PLAIN"
[ -z "$BASE_VARNOK" ] || row "$BASELINE_COMMIT plain30 > /dev/null" "$T_BASE_PLAIN" "$MB_PLAIN"
row "varnok mail90 > /dev/null" "$T_MAIL" "$MB_MAIL"
[ -z "$BASE_VARNOK" ] || row "$BASELINE_COMMIT mail90 > /dev/null" "$T_BASE_MAIL" "$MB_MAIL"
row "xxd -r -p | xxd -c 18 > /dev/null (mixed)" "$T_XXD" "$MB"
row "cat > /dev/null (mixed)" "$T_CAT" "$MB"
row "varnok mixed > file" "$T_FILE" "$MB"
row "varnok mixed > file, writes in line" "$T_FILE_INLINE" "$MB"
row "floor: read, write $(printf "%.0f" "$(calc "$REPORT_BYTES / 1000000")") MB > file" "$T_FLOOR" "$MB"
row "floor, read buffer 16 bytes into a page" "$T_FLOOR_UNALIGNED" "$MB"
row "floor > /dev/null" "$T_FLOOR_NULL" "$MB"
row "floor > /dev/null, 16 bytes into a page" "$T_FLOOR_NULL_UNALIGNED" "$MB"
row "varnok --json mixed > /dev/null" "$T_JSON" "$MB"
row "varnok --html mixed > /dev/null" "$T_HTML" "$MB"
row "varnok --stats mixed > /dev/null" "$T_STATS" "$MB"
row "varnok mixed | cat > /dev/null" "$T_INTO_CAT" "$MB"
[ -z "$BASE_VARNOK" ] || row "$BASELINE_COMMIT mixed | cat > /dev/null" "$T_BASE_INTO_CAT" "$MB"
row "varnok mixed | wc -c" "$T_INTO_WC" "$MB"
row "varnok small > /dev/null" "$T_SMALLPK" "$MB_SMALLPK"
row "varnok --stats small > /dev/null" "$T_SMALLPK_STATS" "$MB_SMALLPK"
JSON_SPEED="$(ratio "$T_VARNOK" "$T_JSON")"
# What the summary's sections cost: --stats against the same run without.
STATS_COST="$(printf '%.0f' "$(calc "($T_STATS / $T_VARNOK - 1) * 100")")"
STATS_RATIO="$(ratio "$T_STATS" "$T_VARNOK")"
STATS_SMALL_RATIO="$(ratio "$T_SMALLPK_STATS" "$T_SMALLPK")"
PIPE_RATIO="$(ratio "$T_INTO_CAT" "$T_VARNOK")"
HTML_SPEED="$(ratio "$T_JSON" "$T_HTML")"
SPEEDUP="$(ratio "$T_XXD" "$T_VARNOK")"
FILE_RATIO="$(ratio "$T_FILE" "$T_FLOOR")"
WRITER_GAIN="$(ratio "$T_FILE_INLINE" "$T_FILE")"
READER_GAIN="$(ratio "$T_VARNOK_INLINE" "$T_VARNOK")"
echo "   varnok/xxd time ratio $(ratio "$T_VARNOK" "$T_XXD") (varnok ${SPEEDUP}x faster)," \
  "varnok/cat time ratio $(ratio "$T_VARNOK" "$T_CAT"), --json at ${JSON_SPEED} of the text report's speed," \
  "--html at ${HTML_SPEED} of --json's, --stats costs ${STATS_COST}% of the run's time"
echo "   to a file: varnok/floor time ratio $FILE_RATIO (against the unaligned floor" \
  "$(ratio "$T_FILE" "$T_FLOOR_UNALIGNED")), the writer thread ${WRITER_GAIN}x as fast as writes in line"
echo "   reading ahead on a thread: ${READER_GAIN}x as fast as reads in line (mixed > /dev/null)"
echo "   into a pipe: | cat ${PIPE_RATIO}x the time to /dev/null, | wc -c $(ratio "$T_INTO_WC" "$T_VARNOK")x$(
  [ -z "$BASE_VARNOK" ] || echo "; $BASELINE_COMMIT | cat $(ratio "$T_BASE_INTO_CAT" "$T_INTO_CAT")x as long")"
echo "   --stats ${STATS_RATIO}x the plain run's time on mixed, ${STATS_SMALL_RATIO}x on small packets"
# The page against the JSON Lines of the same run: at most 1.6 times their
# size and 64 KiB of style and script.
JSON_BYTES="$("$VARNOK" --json "$CAPTURE" | wc -c)"
HTML_BYTES="$("$VARNOK" --html "$CAPTURE" | wc -c)"
HTML_SIZE="$(ratio "$HTML_BYTES" "$JSON_BYTES")"
HTML_LIMIT="$(calc "1.6 * $JSON_BYTES + 65536")"
echo "   --html page $HTML_BYTES bytes, JSON Lines $JSON_BYTES bytes: ${HTML_SIZE}x" \
  "(limit $(printf '%.0f' "$HTML_LIMIT") bytes)"
if [ -n "$BASE_VARNOK" ]; then
  S_MIXED="$(ratio "$T_BASE" "$T_VARNOK")" S_PLAIN="$(ratio "$T_BASE_PLAIN" "$T_PLAIN")"
  S_MAIL="$(ratio "$T_BASE_MAIL" "$T_MAIL")"
  echo "   speed against $BASELINE_COMMIT: mixed ${S_MIXED}x, plain30 ${S_PLAIN}x, mail90 ${S_MAIL}x"
fi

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

# The summary's memory: every packet of this capture brings four keys of
# its own (two MANs, a pair, an hour), and the peak with --stats less the
# peak without (the seen set's, the same in both) is what they cost.
echo "== summary memory"
DISTINCT_PACKETS=$((PACKETS < 250000 ? PACKETS : 250000))
DISTINCT="$(gen "$DISTINCT_PACKETS" distinct)"
M_PLAIN="$(peak_kb "$VARNOK" "$DISTINCT")"
M_STATS="$(peak_kb "$VARNOK" --stats "$DISTINCT")"
KEY_BYTES="$(printf '%.1f' "$(calc "($M_STATS - $M_PLAIN) * 1024 / (4 * $DISTINCT_PACKETS)")")"
printf '   %d packets, %d distinct keys: peak %d kB, with --stats %d kB: %s bytes a key\n' "$DISTINCT_PACKETS" \
  "$((4 * DISTINCT_PACKETS))" "$M_PLAIN" "$M_STATS" "$KEY_BYTES"

if [ "$SMOKE" = 0 ] && [ -x "$BUILD/bench/varnok_bench" ]; then
  echo "== hot functions"
  "$BUILD/bench/varnok_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(bm_|Benchmark|-)' || true
fi

# The seen set under attack and at scale, with its own target lines.
bash "$ROOT/bench/seen.sh" $([ "$SMOKE" = 1 ] && echo --smoke) "$BUILD" "$WORK" || failures=$((failures + 1))

# --watch with 100 rules against the same run without it, with its target.
bash "$ROOT/bench/watch.sh" $([ "$SMOKE" = 1 ] && echo --smoke) "$BUILD" "$WORK" || failures=$((failures + 1))

# Standard input from a pipe against the same capture by path.
. "$ROOT/bench/pipe.sh"
. "$ROOT/bench/serve.sh"

# The mixed capture published to a broker, and a followed packet's way to
# a subscriber.
. "$ROOT/bench/broker.sh"

# --threads on a capture of a gigabyte (not in the smoke run).
. "$ROOT/bench/threads.sh"

echo "== targets"
if [ "$SMOKE" = 1 ]; then
  echo "   (smoke run: timings too small to judge)"
else
  if [ -n "$BASE_VARNOK" ]; then
    verdict "$(calc "$S_MIXED >= 2.2")" ">= 2.2x $BASELINE_COMMIT on mixed to /dev/null (${S_MIXED}x)"
    verdict "$(calc "$S_PLAIN >= 2.0")" ">= 2.0x $BASELINE_COMMIT on 30-block plain text (${S_PLAIN}x)"
    verdict "$(calc "$S_MAIL >= 2.0")" ">= 2.0x $BASELINE_COMMIT on 90% e-mail (${S_MAIL}x)"
  fi
  verdict "$(calc "$SPEEDUP >= 15")" ">= 15x faster than the xxd pipeline (${SPEEDUP}x)"
  verdict "$(calc "$JSON_SPEED >= 0.9")" "--json at >= 90% of the text report's speed (${JSON_SPEED})"
  verdict "$(calc "$HTML_SPEED >= 0.5")" "--html at >= 50% of --json's speed (${HTML_SPEED})"
  verdict "$(calc "$FILE_RATIO <= 1.3")" "to a file within 1.3x the read-and-write floor, aligned (${FILE_RATIO}x)"
  verdict "$(calc "$MB / $T_VARNOK >= 400")" ">= 400 MB/s ($(mbps "$MB" "$T_VARNOK") MB/s)"
  verdict "$(calc "$M_MAX < 8192")" "peak memory < 8 MB (max $M_MAX kB; N $M_N kB, 4N $M_4N kB)"
  verdict "$(calc "$SCALE <= 4.4")" "4N at most 4.4x N ($SCALE)"
  verdict "$(calc "$PIPE_RATIO <= 3")" "mixed | cat at most 3x the time to /dev/null (${PIPE_RATIO}x)"
  verdict "$(calc "$STATS_RATIO <= 1.15")" "--stats at most 1.15x the plain run on mixed (${STATS_RATIO}x)"
  if [ "$SERVE_RATIO" != 0 ]; then
    verdict "$(calc "$SERVE_RATIO <= 1.3")" "--serve with 200 clients at most 1.3x the run without (${SERVE_RATIO}x; with --json ${SERVE_JSON_RATIO}x)"
  fi
  verdict "$(calc "$STATS_SMALL_RATIO <= 1.3")" "--stats at most 1.3x the plain run on small packets (${STATS_SMALL_RATIO}x)"
  verdict "$(calc "$T_THREADS_NULL >= 5")" "8 threads >= 5x one thread to /dev/null, 1 GB capture (${T_THREADS_NULL}x)"
  verdict "$(calc "$T_THREADS_OF_CEILING >= 0.75")" \
    "8 threads >= 0.75 of the machine's ceiling (${T_THREADS_OF_CEILING}; ceiling ${T_CEILING}x)"
  verdict "$(calc "$T_THREADS_STATS >= 3")" "8 threads --stats >= 3x one thread's (${T_THREADS_STATS}x)"
  verdict "$(calc "$T_THREADS_HTML >= 3")" "8 threads --html >= 3x one thread's (${T_THREADS_HTML}x)"
  if [ -n "${BROKER_Q0_RATIO:-}" ]; then
    verdict "$(calc "$BROKER_Q0_RATIO <= 1.3")" "--mqtt at QoS 0 at most 1.3x the run without (${BROKER_Q0_RATIO}x)"
    verdict "$(calc "$BROKER_SLOW_RATIO <= 1.1")" \
      "a subscriber that reads nothing leaves the run's time within 1.1x (${BROKER_SLOW_RATIO}x)"
    verdict "$(calc "$BROKER_LATENCY <= 100")" "a followed packet reaches a subscriber within 100 ms (${BROKER_LATENCY} ms)"
  fi
  verdict "$(calc "$M_THREADS <= 65536 + $M_THREADS_ONE")" \
    "8 threads within 64 MiB more than one thread's memory, seen set and all ($M_THREADS kB, one thread $M_THREADS_ONE kB)"
fi
verdict "$(calc "$KEY_BYTES <= 64")" "the summary at most 64 bytes a distinct key (${KEY_BYTES})"
# The page's size is judged in the smoke run too: it does not depend on
# timing.
verdict "$(calc "$HTML_BYTES <= $HTML_LIMIT")" "--html page <= 1.6x the JSON Lines + 64 KiB (${HTML_SIZE}x)"
if [ "$failures" != 0 ]; then
  echo "$failures checksum mismatch(es): the report is not what it was" >&2
  exit 1
fi
