#!/usr/bin/env bash
# A quick run of the benchmark on small captures: the tools build, the
# script runs, and the reports still have their recorded checksums.
set -euo pipefail
cd "$(dirname "$0")/../.."
BENCH_BUILD_DIR="${BENCH_BUILD_DIR:-$PWD/build-bench-smoke}" bash bench/run.sh --smoke
# The page in a browser, on a small page of the release build: it opens,
# filters, sorts and scrolls (no target judged).
bash bench/page.sh --smoke build
