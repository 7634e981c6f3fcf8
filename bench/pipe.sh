# A capture read from a pipe against the same file read by path: the pipe
# must keep the report in large writes (target: at least 80% of the speed
# by path), and the two reports must be the same bytes.
#
# Sourced by bench/run.sh after its timings: it uses run.sh's VARNOK,
# CAPTURE, RUNS, SMOKE, seconds, median, calc and failures.

pipe_bench() {
  local i tf=() tp=() tc=() t_file t_pipe t_cat speed
  by_path() { "$VARNOK" "$CAPTURE" > /dev/null; }
  by_pipe() { cat "$CAPTURE" | "$VARNOK" - > /dev/null; }
  # What the pipe alone costs: the kernel's side of it is paid by the reader.
  pipe_alone() { cat "$CAPTURE" | cat > /dev/null; }

  echo "== standard input from a pipe"
  if cmp -s <("$VARNOK" "$CAPTURE") <(cat "$CAPTURE" | "$VARNOK" -); then
    echo "   report from the pipe: same as by path"
  else
    echo "   report from the pipe: DIFFERS from the report by path"
    failures=$((failures + 1))
  fi
  # Rounds of one run each, as for the other timings.
  for ((i = 0; i < RUNS; i++)); do
    tf+=("$(seconds by_path)")
    tp+=("$(seconds by_pipe)")
    tc+=("$(seconds pipe_alone)")
  done
  t_file="$(median "${tf[@]}")"
  t_pipe="$(median "${tp[@]}")"
  t_cat="$(median "${tc[@]}")"
  speed="$(printf '%.2f' "$(calc "$t_file / $t_pipe")")"
  printf '   %-34s %8.3f s\n' "varnok CAPTURE > /dev/null" "$t_file" "cat CAPTURE | varnok - > /dev/null" "$t_pipe" \
    "cat CAPTURE | cat > /dev/null" "$t_cat"
  echo "   pipe/path speed ratio $speed"
  if [ "$SMOKE" = 1 ]; then
    echo "   (smoke run: timings too small to judge)"
  elif [ "$(calc "$speed >= 0.8")" = 1 ]; then
    echo "   met    pipe at >= 80% of the speed by path ($speed)"
  else
    echo "   MISSED pipe at >= 80% of the speed by path ($speed)"
  fi
}
pipe_bench
