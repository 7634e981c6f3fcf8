#!/usr/bin/env bash
# The benchmark programs' command lines: -h and --help write the usage on
# standard output with status 0 (and nothing else: no capture), wrong
# arguments write it on standard error with status 2.
#   check_usage.sh BIN_DIR
set -uo pipefail
bin=$1
failures=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS PROGRAM ARGS...: status 0 wants the usage alone on standard
# output, status 2 the usage on standard error and nothing on standard output.
expect() {
  local want=$1 prog=$2 status=0
  shift 2
  [ -x "$bin/$prog" ] || return 0  # not built here (varnok_bench without Google Benchmark)
  timeout 20 "$bin/$prog" "$@" >"$out" 2>"$err" </dev/null || status=$?
  local usage=$out quiet=$err ok=1
  [ "$want" = 0 ] || { usage=$err quiet=$out; }
  [ "$status" = "$want" ] || ok=0
  grep -q "^usage: $prog " "$usage" || ok=0
  [ -s "$quiet" ] && ok=0
  if [ "$ok" = 0 ]; then
    echo "FAIL: $prog $* gave status $status (want $want); stdout: $(head -c 200 "$out"); stderr: $(head -c 200 "$err")"
    failures=$((failures + 1))
  fi
}

for prog in gen_capture gen_seen floor peak_rss varnok_bench; do
  expect 0 "$prog" -h
  expect 0 "$prog" --help
done
expect 0 gen_capture 5 mixed --help
expect 0 gen_seen peak -h
expect 0 floor capture.txt -h

expect 2 gen_capture
expect 2 gen_capture 12x
expect 2 gen_capture -5
expect 2 gen_capture ''
expect 2 gen_capture 99999999999999999999999
expect 2 gen_capture 5 nosuchmode
expect 2 gen_capture 5 mixed extra
expect 2 gen_seen
expect 2 gen_seen nosuchmode 5
expect 2 gen_seen collide 0x5eed 100
expect 2 gen_seen collide 0x5eed 0 2
expect 2 gen_seen collide 0x5eed 16777217 2
expect 2 gen_seen random 5 2x
expect 2 gen_seen random 5 2 3
expect 2 gen_seen peak
expect 2 gen_seen peak 16777217
expect 2 floor
expect 2 floor capture.txt
expect 2 floor capture.txt 12ab
expect 2 floor capture.txt 10 extra
expect 2 peak_rss
expect 2 varnok_bench --bogus
expect 2 varnok_bench extra

# A command that cannot run: its status and a message naming it, not a
# silent 127.
status=0
"$bin/peak_rss" ./no-such-command-here >"$out" 2>"$err" </dev/null || status=$?
if [ "$status" != 127 ] || ! grep -q "^peak_rss: cannot run ./no-such-command-here: " "$err"; then
  echo "FAIL: peak_rss of a missing command gave status $status; stderr: $(head -c 200 "$err")"
  failures=$((failures + 1))
fi

[ "$failures" = 0 ] && echo "usage of every benchmark program: as expected"
[ "$failures" = 0 ]
