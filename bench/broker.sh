# The mixed capture published to a local broker (Debian's mosquitto, on a
# free loopback port, with a subscriber taking everything) at QoS 0 and 1:
# packets a second, and the run's time against the same run without
# --mqtt, measured in the same rounds (target: at most 1.3x at QoS 0).
# Then the same run with a subscriber that reads nothing (the decoder's
# time must not change: the broker keeps that subscriber's backlog, not
# varnok), and the time from the closing line of a followed packet to a
# subscriber's output.
#
# Sourced by bench/run.sh after its timings: it uses run.sh's VARNOK,
# CAPTURE, WORK, RUNS, SMOKE, seconds, median, calc, verdict and failures.

broker_bench() {
  echo "== publishing to a broker (--mqtt)"
  if "$VARNOK" --mqtt mqtt://127.0.0.1 /dev/null 2>&1 | grep -q 'not built into'; then
    echo "   skipped: this varnok is built without libmosquitto"
    return
  fi
  local mosquitto
  mosquitto="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
  if [ ! -x "$mosquitto" ] || ! command -v mosquitto_sub > /dev/null; then
    echo "   FAILED: the mosquitto broker and mosquitto-clients are needed"
    failures=$((failures + 1))
    return
  fi
  local dir="$WORK/broker" port i
  mkdir -p "$dir"
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  # No per-client backlog limit: the fast subscriber below takes it all.
  printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$port" > "$dir/conf"
  "$mosquitto" -c "$dir/conf" > "$dir/log" 2>&1 &
  local broker=$!
  for ((i = 0; i < 100; i++)); do
    mosquitto_sub -p "$port" -t x -W 1 -C 1 -E > /dev/null 2>&1 && break
    sleep 0.05
  done
  mosquitto_sub -p "$port" -q 1 -t 'bench/#' > /dev/null &
  local fast=$!
  local url="mqtt://127.0.0.1:$port/bench"
  local packets
  packets="$("$VARNOK" --json "$CAPTURE" | wc -l)"

  # A queue with room for the whole capture (its objects are some 850
  # bytes each, more than the queue's 671 a packet): a run that drops or
  # loses a packet fails (status 1), and is noted in a file (the timings
  # run in subshells).
  local queue=$((2 * packets)) lost
  : > "$dir/lost"
  plain() { "$VARNOK" "$CAPTURE" > /dev/null; }
  qos0() { "$VARNOK" --mqtt-queue "$queue" --mqtt-qos=0 --mqtt "$url" "$CAPTURE" > /dev/null || echo x >> "$dir/lost"; }
  qos1() { "$VARNOK" --mqtt-queue "$queue" --mqtt "$url" "$CAPTURE" > /dev/null || echo x >> "$dir/lost"; }
  local tp=() t0=() t1=() ts=()
  for ((i = 0; i < RUNS; i++)); do
    tp+=("$(seconds plain)")
    t0+=("$(seconds qos0)")
    t1+=("$(seconds qos1)")
  done
  # A subscriber that takes nothing: its socket fills, and the broker
  # holds (or drops) what is queued for it.
  kill "$fast" 2> /dev/null
  wait "$fast" 2> /dev/null || true
  mkfifo "$dir/slow"
  sleep 3600 < "$dir/slow" &
  local reader=$!
  mosquitto_sub -p "$port" -q 1 -t 'bench/#' > "$dir/slow" &
  local slow=$!
  sleep 0.2
  for ((i = 0; i < RUNS; i++)); do ts+=("$(seconds qos1)"); done
  kill "$slow" "$reader" 2> /dev/null
  wait "$slow" "$reader" 2> /dev/null || true

  local T_PLAIN T_Q0 T_Q1 T_SLOW
  T_PLAIN="$(median "${tp[@]}")" T_Q0="$(median "${t0[@]}")" T_Q1="$(median "${t1[@]}")" T_SLOW="$(median "${ts[@]}")"
  BROKER_Q0_RATIO="$(printf '%.2f' "$(calc "$T_Q0 / $T_PLAIN")")"
  BROKER_SLOW_RATIO="$(printf '%.2f' "$(calc "$T_SLOW / $T_Q1")")"
  printf '   %-46s %8.3f s  %9.0f packets/s\n' \
    "varnok mixed > /dev/null" "$T_PLAIN" "$(calc "$packets / $T_PLAIN")" \
    "varnok --mqtt-qos=0 --mqtt URL mixed" "$T_Q0" "$(calc "$packets / $T_Q0")" \
    "varnok --mqtt URL mixed (QoS 1)" "$T_Q1" "$(calc "$packets / $T_Q1")" \
    "the same, a subscriber that reads nothing" "$T_SLOW" "$(calc "$packets / $T_SLOW")"
  echo "   $packets packets; --mqtt at QoS 0 ${BROKER_Q0_RATIO}x the time without," \
    "at QoS 1 $(printf '%.2f' "$(calc "$T_Q1 / $T_PLAIN")")x; a subscriber that reads nothing ${BROKER_SLOW_RATIO}x"

  # Live: the closing line of a followed packet appended, then the time
  # until a subscriber has written the packet out.
  local lat=() capture="$dir/live.txt" follow got t_start
  head -n 2 "$ROOT/tests/golden/hello.txt" > "$capture.head"
  for ((i = 0; i < (SMOKE ? 1 : 5); i++)); do
    : > "$capture"
    "$VARNOK" --follow --station live --mqtt "$url" "$capture" > /dev/null 2>&1 &
    follow=$!
    rm -f "$dir/got"
    mosquitto_sub -p "$port" -q 1 -t 'bench/live/packets' -C 1 > "$dir/got" &
    got=$!
    sleep 0.5
    cat "$capture.head" >> "$capture"
    sleep 0.3
    t_start=$EPOCHREALTIME
    echo >> "$capture"
    while [ ! -s "$dir/got" ] && kill -0 "$got" 2> /dev/null; do :; done
    wait "$got" 2> /dev/null || true
    lat+=("$(calc "($EPOCHREALTIME - $t_start) * 1000")")
    kill "$follow" 2> /dev/null
    wait "$follow" 2> /dev/null || true
  done
  BROKER_LATENCY="$(printf '%.1f' "$(median "${lat[@]}")")"
  lost="$(wc -l < "$dir/lost")"
  if [ "$lost" != 0 ]; then
    echo "   FAILED: $lost runs did not publish every packet"
    failures=$((failures + 1))
  fi
  echo "   a followed packet's closing line to a subscriber's output: ${BROKER_LATENCY} ms (median)"
  kill "$broker" 2> /dev/null
  wait "$broker" 2> /dev/null || true
}

broker_bench
