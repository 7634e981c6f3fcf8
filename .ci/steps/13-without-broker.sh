#!/usr/bin/env bash
# Built without libmosquitto (as where it is not installed), the tool is
# the same but for --mqtt, which says that it is not built in (status 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-no-mqtt
rm -rf "$build"
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DVARNOK_MQTT=OFF -DVARNOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target varnok >/dev/null
"$build/varnok" examples/capture.txt | cmp - examples/capture.report
"$build/varnok" --station rx --json examples/capture.txt | head -n 1 | grep -q '^{"station":"rx","line":'
set +e
err="$("$build/varnok" --mqtt mqtt://localhost examples/capture.txt 2>&1 >/dev/null)"
status=$?
set -e
[ "$status" = 2 ] || { echo "--mqtt without the client ended with status $status, not 2" >&2; exit 1; }
grep -q -- '--mqtt: publishing to a broker is not built into this varnok' <<<"$err" ||
  { echo "--mqtt without the client said: $err" >&2; exit 1; }
echo "the tool builds without libmosquitto, and --mqtt says so"
