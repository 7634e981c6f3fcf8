# A capture of about a gigabyte read with --threads at 1, 2, 4 and 8:
# to /dev/null and into `wc -c` (a reader that takes the report as fast as
# a pipe gives it), in interleaved rounds, with the peak memory at 8
# threads. Every thread count must give the report of one thread, byte for
# byte. The capture is made for the run and deleted after it; the smoke run
# leaves all of this out (CI's machine has two cores).
#
# Sourced by bench/run.sh after its timings: it uses run.sh's VARNOK, GEN,
# WORK, RUNS, SMOKE, seconds, median, calc, ratio, peak_kb, verdict and
# failures. THREADS_PACKETS (1800000) sets the capture's size.

threads_bench() {
  local packets="${THREADS_PACKETS:-1800000}" capture n i one sum want
  capture="$WORK/threads-mixed-$packets.txt"
  echo "== --threads on a capture of $packets packets"
  "$GEN" "$packets" mixed > "$capture" 2> "$WORK/threads.gen"
  sed 's/^gen_capture: /   /' "$WORK/threads.gen"
  cat "$capture" > /dev/null  # into the page cache
  want="$("$VARNOK" "$capture" | sha256sum | cut -d' ' -f1)"
  for n in 2 4 8; do
    sum="$("$VARNOK" --threads="$n" "$capture" | sha256sum | cut -d' ' -f1)"
    if [ "$sum" = "$want" ]; then
      echo "   $n threads: the report of one thread"
    else
      echo "   $n threads: REPORT DIFFERS from one thread's"
      failures=$((failures + 1))
    fi
  done
  to_null() { "$VARNOK" --threads="$1" "$capture" > /dev/null; }
  to_wc() { "$VARNOK" --threads="$1" "$capture" | wc -c > /dev/null; }
  # One thread reads ahead on a second one by default; read in line, it is
  # one thread alone.
  to_null_inline() { VARNOK_READ_AHEAD=off "$VARNOK" --threads=1 "$capture" > /dev/null; }
  local -A tn=() tw=()
  local ti=""
  for ((i = 0; i < RUNS; i++)); do
    for n in 1 2 4 8; do
      tn[$n]="${tn[$n]:-} $(seconds to_null "$n")"
      tw[$n]="${tw[$n]:-} $(seconds to_wc "$n")"
    done
    ti="$ti $(seconds to_null_inline)"
  done
  local -A mn=() mw=()
  for n in 1 2 4 8; do
    # shellcheck disable=SC2086
    mn[$n]="$(median ${tn[$n]})"
    # shellcheck disable=SC2086
    mw[$n]="$(median ${tw[$n]})"
    printf '   %d thread(s): > /dev/null %7.3f s (%4.2fx)   | wc -c %7.3f s (%4.2fx)\n' "$n" "${mn[$n]}" \
      "$(calc "${mn[1]} / ${mn[$n]}")" "${mw[$n]}" "$(calc "${mw[1]} / ${mw[$n]}")"
  done
  # shellcheck disable=SC2086
  local inline="$(median $ti)"
  printf '   1 thread reading in line: > /dev/null %7.3f s (8 threads %4.2fx as fast)\n' "$inline" \
    "$(calc "$inline / ${mn[8]}")"
  T_THREADS_NULL="$(ratio "${mn[1]}" "${mn[8]}")"
  T_THREADS_WC="$(ratio "${mw[1]}" "${mw[8]}")"
  M_THREADS="$(peak_kb "$VARNOK" --threads=8 "$capture")"
  M_THREADS_ONE="$(peak_kb "$VARNOK" "$capture")"
  echo "   peak memory: $M_THREADS kB with 8 threads, $M_THREADS_ONE kB with one"
  rm -f "$capture"
}

if [ "$SMOKE" = 0 ]; then
  threads_bench
fi
