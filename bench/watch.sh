#!/usr/bin/env bash
# --watch with 100 rules against the same run without it, on the mixed
# capture, to /dev/null: the rules (parties, texts, types, bodies, times,
# bad CRCs) are asked of every packet, and a matched packet carries their
# names. Target: at most 1.3 times the plain run's time. The rounds of the
# two runs are interleaved, so that a busy machine slows both alike.
#
#   bench/watch.sh [--smoke] [BUILD_DIR [WORK_DIR]]
#
# bench/run.sh calls it with its own build and work directories. RUNS (7)
# sets the number of rounds; PACKETS (200000) the capture's size.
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
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/varnok-watch.XXXXXX")"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
RUNS="${RUNS:-7}"
PACKETS="${PACKETS:-200000}"
[ "$SMOKE" = 1 ] && RUNS=1 PACKETS=5000

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > "$WORK/watch-cmake.log" ||
  { cat "$WORK/watch-cmake.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target varnok gen_capture > "$WORK/watch-build.log" ||
  { cat "$WORK/watch-build.log"; exit 1; }
VARNOK="$BUILD/varnok"
. "$ROOT/bench/lib.sh"

CAPTURE="$WORK/watch-mixed-$PACKETS.txt"
[ -f "$CAPTURE" ] || "$BUILD/bench/gen_capture" "$PACKETS" mixed > "$CAPTURE" 2> /dev/null

# 100 rules: 40 of parties heard in the capture, 30 of texts, 10 of types
# and bodies, 10 of time ranges, 10 of bad CRCs and leftover bytes with a
# party or a type.
RULES="$WORK/watch-rules.txt"
mapfile -t mans < <("$VARNOK" --json --count=400 "$CAPTURE" | grep -o '"sender":[0-9]*' | cut -d: -f2 | sort -un | head -50)
words=(the ab Zq mail Fwd VCAL 0x ok xy "gate 7" Harbour lunch ETA "a,b" qq urgent radio mast van dock)
{
  echo "# 100 rules for the benchmark"
  for ((i = 0; i < 40; i++)); do echo "party$i: --party=${mans[i % ${#mans[@]}]},${mans[(i + 7) % ${#mans[@]}]}"; done
  for ((i = 0; i < 30; i++)); do echo "text$i: --grep='${words[i % ${#words[@]}]}$([ "$i" -ge 20 ] && echo "$i")'"; done
  for ((i = 0; i < 10; i++)); do echo "kind$i: --type=$((i % 5)) --body=$([ $((i % 2)) = 0 ] && echo e-mail || echo dump,icalendar)"; done
  for ((i = 0; i < 10; i++)); do echo "time$i: --since=$((1985 + 3 * i))-03 --until='$((1986 + 3 * i))-06-30 12'"; done
  for ((i = 0; i < 10; i++)); do echo "crc$i: --bad-crc --party=${mans[i]} --no-repeats"; done
} > "$RULES"
[ "$(grep -c ':' "$RULES")" = 100 ] || { echo "   the rules file does not hold 100 rules"; exit 1; }

plain() { "$VARNOK" "$CAPTURE" > /dev/null; }
watched() { "$VARNOK" --watch="$RULES" "$CAPTURE" > /dev/null; }
json_plain() { "$VARNOK" --json "$CAPTURE" > /dev/null; }
json_watched() { "$VARNOK" --json --watch="$RULES" "$CAPTURE" > /dev/null; }

echo "== --watch with 100 rules, mixed capture of $PACKETS packets, to /dev/null"
t_plain=() t_watch=() t_json=() t_json_watch=()
for ((r = 0; r < RUNS; r++)); do
  t_plain+=("$(seconds plain)")
  t_watch+=("$(seconds watched)")
  t_json+=("$(seconds json_plain)")
  t_json_watch+=("$(seconds json_watched)")
done
T_PLAIN="$(median "${t_plain[@]}")" T_WATCH="$(median "${t_watch[@]}")"
T_JSON="$(median "${t_json[@]}")" T_JSON_WATCH="$(median "${t_json_watch[@]}")"
MATCHED="$("$VARNOK" --stats --watch-only --watch="$RULES" "$CAPTURE" 2>&1 > /dev/null | awk -F': ' '/^Reported/ { print $2 }')"
WATCH_RATIO="$(printf '%.2f' "$(calc "$T_WATCH / $T_PLAIN")")"
JSON_RATIO="$(printf '%.2f' "$(calc "$T_JSON_WATCH / $T_JSON")")"
printf '   text: %.3f s, with --watch %.3f s (%sx); --json: %.3f s, with --watch %.3f s (%sx); %s of %s packets matched\n' \
  "$T_PLAIN" "$T_WATCH" "$WATCH_RATIO" "$T_JSON" "$T_JSON_WATCH" "$JSON_RATIO" "$MATCHED" "$PACKETS"

echo "== --watch: targets"
if [ "$SMOKE" = 1 ]; then
  echo "   (smoke run: timings too small to judge)"
else
  verdict "$(calc "$WATCH_RATIO <= 1.3")" "--watch with 100 rules at most 1.3x the run without it (${WATCH_RATIO}x)"
fi
rm -f "$CAPTURE"
