# Helpers shared by the benchmark scripts; sourced. peak_kb needs BUILD,
# median_seconds needs RUNS.

# calc EXPR: arithmetic and comparisons (1 or 0) on decimals.
calc() { awk "BEGIN { print ($1) }"; }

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

# verdict OK TEXT: a target's line, met or missed.
verdict() { if [ "$1" = 1 ]; then echo "met    $2"; else echo "MISSED $2"; fi; }
