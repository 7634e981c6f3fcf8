#!/usr/bin/env bash
# Two minutes of fuzzing in all: the core, the command line, the vector
# paths, the seen set and the run on several threads. Any crash, sanitizer
# report, leak, timeout or broken invariant fails the step. The fuzzer's
# progress lines go to a log: its last lines are shown, or all of it when
# the step fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for run in fuzz_run_core:55 fuzz_command_line:15 fuzz_paths:20 fuzz_seen:20 fuzz_threads:20; do
  target=${run%:*}
  echo "-- $target, ${run#*:} s"
  if bash fuzz/run.sh "$target" "${run#*:}" > "$log" 2>&1; then
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | grep -v -E '^"|# Uses:' | tail -n 12
  else
    status=$?
    cat "$log"
    exit "$status"
  fi
done
