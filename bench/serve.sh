# The decoder's time with --serve and 0, 10 and 200 event-stream clients,
# against the same run without the option, as ratios (aim: at most 1.3x
# with 200 clients); once with the text report, once with --json, whose
# objects the server shares. Every client must have had every packet or
# been told what it skipped.
#
# Sourced by bench/run.sh after its timings: it uses run.sh's BUILD,
# CAPTURE, RUNS and failures, and sets SERVE_RATIO and SERVE_JSON_RATIO
# (0 where --serve is not built in) for the targets.

serve_bench() {
  local out ratio
  echo "== --serve and its clients (capture through standard input, to the summary of --stats)"
  if [ ! -x "$BUILD/bench/serve_bench" ] || ! grep -q '^VARNOK_SERVE:INTERNAL=ON' "$BUILD/CMakeCache.txt"; then
    echo "   --serve is not built in: no timing"
    return
  fi
  for with in "" "--with --json"; do
    # shellcheck disable=SC2086
    if ! out="$("$BUILD/bench/serve_bench" "$BUILD/varnok" "$CAPTURE" "$RUNS" $with 0 10 200)"; then
      echo "$out"
      echo "   FAILED a client missed packets without being told"
      failures=$((failures + 1))
      continue
    fi
    echo "$out"
    ratio="$(echo "$out" | awk '/200 clients/ { sub("x", "", $NF); print $NF }')"
    if [ -z "$with" ]; then SERVE_RATIO=$ratio; else SERVE_JSON_RATIO=$ratio; fi
  done
}
SERVE_RATIO=0 SERVE_JSON_RATIO=0
serve_bench
