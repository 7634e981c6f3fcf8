#!/usr/bin/env bash
# Prints the line coverage of the core reached by the checked-in fuzz corpus
# and, with the golden cases and the failures run through the tool, the
# total; fails only when the replay or the coverage tools fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/coverage.sh
