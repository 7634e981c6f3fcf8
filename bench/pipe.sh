#!/usr/bin/env bash
# A capture read from a pipe against the same file read by path: the pipe
# must keep the report in large writes (target: at least 80% of the speed
# by path). The two reports must be the same bytes.
#
#   bench/pipe.sh [--smoke] BUILD_DIR CAPTURE
#
# bench/run.sh calls it with its build and its main capture. RUNS (7) sets
# the number of timing rounds.
set -euo pipefail

SMOKE=0
if [ "${1:-}" = "--smoke" ]; then
  SMOKE=1
  shift
fi
VARNOK="$1/varnok"
CAPTURE="$2"
RUNS="${RUNS:-7}"

calc() { awk "BEGIN { print ($1) }"; }
seconds() {
  local t0=$EPOCHREALTIME
  "$@"
  calc "$EPOCHREALTIME - $t0"
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%.4f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
by_path() { "$VARNOK" "$CAPTURE" > /dev/null; }
by_pipe() { cat "$CAPTURE" | "$VARNOK" - > /dev/null; }

echo "== standard input from a pipe"
if ! cmp -s <("$VARNOK" "$CAPTURE") <(cat "$CAPTURE" | "$VARNOK" -); then
  echo "   the report from the pipe differs from the report by path"
  exit 1
fi
echo "   report from the pipe: same as by path"
cat "$CAPTURE" > /dev/null  # warm the page cache
tf=() tp=()
for ((i = 0; i < RUNS; i++)); do
  tf+=("$(seconds by_path)")
  tp+=("$(seconds by_pipe)")
done
T_FILE="$(median "${tf[@]}")"
T_PIPE="$(median "${tp[@]}")"
SPEED="$(printf '%.2f' "$(calc "$T_FILE / $T_PIPE")")"
printf '   %-34s %8.3f s\n' "varnok CAPTURE > /dev/null" "$T_FILE" "cat CAPTURE | varnok - > /dev/null" "$T_PIPE"
echo "   pipe/path speed ratio $SPEED"
if [ "$SMOKE" = 1 ]; then
  echo "   (smoke run: timings too small to judge)"
elif [ "$(calc "$SPEED >= 0.8")" = 1 ]; then
  echo "   met    pipe at >= 80% of the speed by path ($SPEED)"
else
  echo "   MISSED pipe at >= 80% of the speed by path ($SPEED)"
fi
