#!/usr/bin/env bash
# Two minutes of fuzzing the core; any crash, sanitizer report, leak,
# timeout or broken invariant fails the step. The fuzzer's progress lines
# go to a log: its last lines are shown, or all of it when the step fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if bash fuzz/run.sh 120 > "$log" 2>&1; then
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -n 25
else
  status=$?
  cat "$log"
  exit "$status"
fi
