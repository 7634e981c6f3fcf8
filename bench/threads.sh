# --threads on a capture of about a gigabyte, made from several seeds so
# that few of its packets are repeats (one seed's MAN and packet ID pairs
# run out at 256 000 packets): to /dev/null at 1, 2, 4 and 8 threads, into
# `wc -c` and `cat` (readers that take the report as fast as a pipe gives
# it), --stats and --html at 1 and 8, and the machine's own ceiling: eight
# runs of one thread side by side against one alone, each reading in line.
# All in interleaved rounds, every row as a ratio to one thread to
# /dev/null in the same rounds; then the peak memory at 8 threads. Every
# thread count must give the report of one thread, byte for byte. The
# capture is made for the run and deleted after it; the smoke run leaves
# all of this out (CI's machine has two cores).
#
# Sourced by bench/run.sh after its timings: it uses run.sh's VARNOK, GEN,
# WORK, RUNS, SMOKE, seconds, median, calc, ratio, peak_kb, verdict and
# failures. THREADS_PACKETS (1800000) sets the capture's size.

threads_bench() {
  local packets="${THREADS_PACKETS:-1800000}" capture n i want sum
  capture="$WORK/threads-seeds-$packets.txt"
  echo "== --threads on a capture of $packets packets"
  "$GEN" "$packets" seeds > "$capture" 2> "$WORK/threads.gen"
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
  for mode in --stats --html; do
    want="$("$VARNOK" "$mode" "$capture" 2>&1 | sha256sum | cut -d' ' -f1)"
    sum="$("$VARNOK" --threads=8 "$mode" "$capture" 2>&1 | sha256sum | cut -d' ' -f1)"
    if [ "$sum" = "$want" ]; then
      echo "   8 threads $mode: the output of one thread"
    else
      echo "   8 threads $mode: OUTPUT DIFFERS from one thread's"
      failures=$((failures + 1))
    fi
  done
  to_null() { "$VARNOK" --threads="$1" "$capture" > /dev/null; }
  to_wc() { "$VARNOK" --threads="$1" "$capture" | wc -c > /dev/null; }
  to_cat() { "$VARNOK" --threads="$1" "$capture" | cat > /dev/null; }
  stats() { "$VARNOK" --threads="$1" --stats "$capture" > /dev/null 2> /dev/null; }
  html() { "$VARNOK" --threads="$1" --html "$capture" > /dev/null; }
  # One thread reads ahead on a second one by default; read in line, it is
  # one thread alone.
  inline_one() { VARNOK_READ_AHEAD=off "$VARNOK" --threads=1 "$capture" > /dev/null; }
  side_by_side() {
    local k
    for ((k = 0; k < 8; k++)); do inline_one & done
    wait
  }
  # name=command: the rows, in the order they are timed and shown.
  local rows=(
    "1 thread > /dev/null=to_null 1" "2 threads > /dev/null=to_null 2" "4 threads > /dev/null=to_null 4"
    "8 threads > /dev/null=to_null 8" "1 thread | wc -c=to_wc 1" "8 threads | wc -c=to_wc 8"
    "1 thread | cat > /dev/null=to_cat 1" "8 threads | cat > /dev/null=to_cat 8"
    "1 thread --stats=stats 1" "8 threads --stats=stats 8" "1 thread --html=html 1" "8 threads --html=html 8"
    "1 thread reading in line=inline_one" "8 of those side by side=side_by_side"
  )
  local -a times=()
  local r
  for ((i = 0; i < RUNS; i++)); do
    for r in "${!rows[@]}"; do
      # shellcheck disable=SC2086
      times[r]="${times[r]:-} $(seconds ${rows[r]#*=})"
    done
  done
  local -a med=()
  for r in "${!rows[@]}"; do
    # shellcheck disable=SC2086
    med[r]="$(median ${times[r]})"
  done
  local one="${med[0]}"
  echo "   (last column: the time against 1 thread > /dev/null)"
  for r in "${!rows[@]}"; do
    printf '   %-34s %8.3f s  %5.2fx\n' "${rows[r]%%=*}" "${med[r]}" "$(calc "${med[r]} / $one")"
  done
  # The ceiling: what eight independent runs get done in the time of one.
  T_CEILING="$(ratio "$(calc "8 * ${med[12]}")" "${med[13]}")"
  T_THREADS_NULL="$(ratio "$one" "${med[3]}")"
  T_THREADS_INLINE="$(ratio "${med[12]}" "${med[3]}")"
  T_THREADS_OF_CEILING="$(ratio "$T_THREADS_INLINE" "$T_CEILING")"
  T_THREADS_WC="$(ratio "${med[4]}" "${med[5]}")"
  T_THREADS_STATS="$(ratio "${med[8]}" "${med[9]}")"
  T_THREADS_HTML="$(ratio "${med[10]}" "${med[11]}")"
  echo "   8 threads: ${T_THREADS_NULL}x one thread (which reads ahead), ${T_THREADS_INLINE}x one reading in line;" \
    "the machine's ceiling ${T_CEILING}x (eight runs side by side), 8 threads at ${T_THREADS_OF_CEILING} of it"
  echo "   8 threads | wc -c ${T_THREADS_WC}x one thread, --stats ${T_THREADS_STATS}x, --html ${T_THREADS_HTML}x"
  M_THREADS="$(peak_kb "$VARNOK" --threads=8 "$capture")"
  M_THREADS_ONE="$(peak_kb "$VARNOK" "$capture")"
  echo "   peak memory: $M_THREADS kB with 8 threads, $M_THREADS_ONE kB with one"
  rm -f "$capture"
}

if [ "$SMOKE" = 0 ]; then
  threads_bench
fi
