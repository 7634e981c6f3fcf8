#!/usr/bin/env bash
# The seen set under attack and at scale:
# - a capture of MANs chosen to collide under the hash for one fixed seed,
#   run with that seed forced (VARNOK_SEEN_SEED: slow, the attack is real)
#   and with the run's own random seed; both reports must be the same;
# - a larger colliding capture against as many random MANs, with the random
#   seed (target: at most 2 times as long), `-m -1` so that nothing is
#   reported and the time is the seen set's;
# - peak memory per distinct MAN: one million MANs through varnok on a file,
#   and in this process (bench/gen_seen peak) one million, 12 582 913 (just
#   past the index's last doubling: the most bytes per MAN) and all 2^24.
#
#   bench/seen.sh [--smoke] [BUILD_DIR [WORK_DIR]]
#
# bench/run.sh calls it with its own build and work directories. RUNS (7)
# sets the number of timing rounds.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

SMOKE=0
if [ "${1:-}" = "--smoke" ]; then
  SMOKE=1
  shift
fi
BUILD="${1:-$ROOT/build-bench}"
WORK="${2:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/varnok-seen.XXXXXX")"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
RUNS="${RUNS:-7}"
SEED=0x5eed
if [ "$SMOKE" = 1 ]; then
  RUNS=1 ATTACK_MANS=2000 TARGET_MANS=5000 ROUNDS=2 FILE_MANS=20000 PEAK_MANS="65536"
else
  ATTACK_MANS=40000 TARGET_MANS=200000 ROUNDS=10 FILE_MANS=1000000 PEAK_MANS="1000000 12582913 16777216"
fi

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > "$WORK/seen-cmake.log" ||
  { cat "$WORK/seen-cmake.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target varnok gen_seen peak_rss > "$WORK/seen-build.log" ||
  { cat "$WORK/seen-build.log"; exit 1; }
VARNOK="$BUILD/varnok"
GEN="$BUILD/bench/gen_seen"

. "$ROOT/bench/lib.sh"

# gen NAME ARGS...: writes $WORK/seen-NAME.txt once and prints its name.
gen() {
  local file="$WORK/seen-$1.txt"
  shift
  [ -f "$file" ] || "$GEN" "$@" > "$file" 2> /dev/null
  printf '%s\n' "$file"
}
quiet() { "$VARNOK" -m -1 "$1" > /dev/null; }
forced() { VARNOK_SEEN_SEED="$SEED" "$VARNOK" "$1" > "$2"; }
unforced() { "$VARNOK" "$1" > "$2"; }

failures=0
echo "== seen set: MANs that collide under seed $SEED"
ATTACK="$(gen "collide-$ATTACK_MANS" collide "$SEED" "$ATTACK_MANS" "$ROUNDS")"
T_FORCED="$(seconds forced "$ATTACK" "$WORK/seen-forced.report")"
T_UNFORCED="$(seconds unforced "$ATTACK" "$WORK/seen-unforced.report")"
printf '   %d MANs x %d rounds: seed forced %8.3f s, random seed %8.3f s (%.0fx)\n' "$ATTACK_MANS" "$ROUNDS" \
  "$T_FORCED" "$T_UNFORCED" "$(calc "$T_FORCED / $T_UNFORCED")"
if cmp -s "$WORK/seen-forced.report" "$WORK/seen-unforced.report"; then
  echo "   reports with either seed: the same"
else
  echo "   REPORTS DIFFER between the seeds"
  failures=$((failures + 1))
fi
rm -f "$WORK/seen-forced.report" "$WORK/seen-unforced.report"

COLLIDE="$(gen "collide-$TARGET_MANS" collide "$SEED" "$TARGET_MANS" "$ROUNDS")"
RANDOM_MANS="$(gen "random-$TARGET_MANS" random "$TARGET_MANS" "$ROUNDS")"
tc=() tr=()
for ((i = 0; i < RUNS; i++)); do
  tc+=("$(seconds quiet "$COLLIDE")")
  tr+=("$(seconds quiet "$RANDOM_MANS")")
done
T_COLLIDE="$(median "${tc[@]}")"
T_RANDOM="$(median "${tr[@]}")"
SLOWDOWN="$(printf '%.2f' "$(calc "$T_COLLIDE / $T_RANDOM")")"
printf '   %d MANs x %d rounds, random seed, median of %d: colliding %.3f s, random MANs %.3f s (%sx)\n' \
  "$TARGET_MANS" "$ROUNDS" "$RUNS" "$T_COLLIDE" "$T_RANDOM" "$SLOWDOWN"
rm -f "$ATTACK" "$COLLIDE" "$RANDOM_MANS"

echo "== seen set: memory per distinct MAN"
DISTINCT="$(gen "distinct-$FILE_MANS" random "$FILE_MANS" 1)"
: > "$WORK/seen-empty.txt"
M_BASE="$(peak_kb "$VARNOK" -m -1 "$WORK/seen-empty.txt")"
M_FILE="$(peak_kb "$VARNOK" -m -1 "$DISTINCT")"
B_FILE="$(printf '%.1f' "$(calc "($M_FILE - $M_BASE) * 1024 / $FILE_MANS")")"
printf '   varnok, %d MANs in a file: peak %d kB, %d kB without the set: %s bytes per MAN\n' \
  "$FILE_MANS" "$M_FILE" "$M_BASE" "$B_FILE"
rm -f "$DISTINCT"
B_PEAK=0 B_NOW=0
for n in $PEAK_MANS; do
  read -r mans peak now per_peak per_now < <("$GEN" peak "$n")
  printf '   in process, %8d MANs: peak %7d kB, at the end %7d kB: %s bytes per MAN at peak, %s at the end\n' \
    "$mans" "$peak" "$now" "$per_peak" "$per_now"
  B_PEAK="$(calc "$per_peak > $B_PEAK ? $per_peak : $B_PEAK")"
  B_NOW="$(calc "$per_now > $B_NOW ? $per_now : $B_NOW")"
done
B_PEAK="$(calc "$B_FILE > $B_PEAK ? $B_FILE : $B_PEAK")"

echo "== seen set: targets"
if [ "$SMOKE" = 1 ]; then
  echo "   (smoke run: too small to judge)"
else
  verdict "$(calc "$SLOWDOWN <= 2")" "colliding MANs within 2x as many random MANs (${SLOWDOWN}x)"
  verdict "$(calc "$B_NOW <= 48")" "at most 48 bytes per MAN in steady state (at most $B_NOW)"
  verdict "$(calc "$B_PEAK <= 80")" "at most 80 bytes per MAN at peak (at most $B_PEAK)"
fi
[ "$failures" = 0 ]
