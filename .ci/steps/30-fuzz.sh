#!/usr/bin/env bash
# Two minutes of fuzzing the core; any crash, sanitizer report, leak,
# timeout or broken invariant fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh 120
