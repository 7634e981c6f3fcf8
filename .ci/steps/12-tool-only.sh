#!/usr/bin/env bash
# A machine without GoogleTest still configures and builds the tool, its
# manual page and nothing of the tests (tests/tool_only.cmake). It builds
# a tree of its own, which is why it is a step here and not in the test
# suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -DSOURCE="$PWD" -DBINARY="$PWD/build-tool-only" -DGENERATOR=Ninja -DMAKE_PROGRAM="$(command -v ninja)" \
  -DCXX="${CXX:-$(command -v g++)}" -DCAPTURE="$PWD/examples/capture.txt" -DEXPECTED="$PWD/examples/capture.report" \
  -P tests/tool_only.cmake
echo "the tool builds without GoogleTest"
