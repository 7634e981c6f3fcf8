#!/usr/bin/env bash
# Cross-builds varnok.exe with MinGW-w64, packs the Windows ZIP and runs the
# golden cases under wine, where every line feed of the expected streams is
# written as CR LF. Headless: a private wine prefix, no display.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"
build="${WIN_BUILD_DIR:-build-win}"

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || missing+=(wine wine64)
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for tool in x86_64-w64-mingw32-g++-posix wine winepath wineserver; do
  command -v "$tool" >/dev/null || { echo "windows: $tool is missing and could not be installed" >&2; exit 1; }
done

log="$(mktemp)"
scratch="$(mktemp -d)"
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch" "$log"
}
trap cleanup EXIT

if ! { cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
         -DCMAKE_BUILD_TYPE=Release -DVARNOK_BUILD_TESTS=OFF &&
       cmake --build "$build" --target varnok -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  cat >&2 <<'EOF'

windows: the MinGW-w64 cross build of varnok.exe failed (log above).
When the native build passes, the tool uses something Windows lacks: a
POSIX-only header or call (unistd.h, isatty, fstat, poll, inotify,
signals...) needs an #ifdef _WIN32 branch or a portable path, and code
that only such a branch uses must be left out of the other one.
EOF
  exit 1
fi
exe="$src/$build/varnok.exe"

# Statically linked: nothing but the system's own DLLs.
dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*) ;;
    *) echo "windows: varnok.exe needs $dll (all DLLs: $dlls); it must be linked -static" >&2; exit 1 ;;
  esac
done

version="$(sed -n 's/^set(VARNOK_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)"
zip="varnok-${version}-win64.zip"
rm -f "$build/$zip"
(cd "$build" && cpack -G ZIP >"$log" 2>&1) || { cat "$log" >&2; echo "windows: cpack -G ZIP failed" >&2; exit 1; }
python3 - "$build/$zip" "varnok-${version}-win64" "$scratch/unpacked" <<'EOF'
import sys, zipfile
path, top, dest = sys.argv[1:]
want = {f"{top}/{f}" for f in ("varnok.exe", "LICENSE", "README.md",
                               "examples/capture.txt", "examples/capture.report")}
with zipfile.ZipFile(path) as z:
    names = {n for n in z.namelist() if not n.endswith("/")}
    if names != want:
        sys.exit(f"windows: {path} holds {sorted(names)}, not {sorted(want)}")
    z.extractall(dest)
EOF

# A fresh prefix; its first start prints set-up notes that no case expects.
start=$SECONDS
wineboot -i >/dev/null 2>&1 || true
wineserver -w
echo "windows: wine prefix ready in $((SECONDS - start)) s"

# A fresh prefix can fail its first program start or two while its
# services come up; a start of the program itself settles that.
for try in 1 2 3; do
  wine "$exe" --version >"$scratch/warm.out" 2>"$scratch/warm.err" && break
  echo "windows: start $try of varnok.exe --version failed, trying again" >&2
  sleep 2
done

# The packed program on the packed example: the report with CR LF.
packed="$scratch/unpacked/varnok-${version}-win64"
status=0
(cd "$packed" && wine varnok.exe examples/capture.txt) >"$scratch/capture.report" 2>"$scratch/capture.err" || status=$?
if [ "$status" != 0 ] || ! cmp "$scratch/capture.report" <(perl -pe 's/\n/\r\n/' examples/capture.report); then
  echo "windows: the packed varnok.exe does not write examples/capture.report with CR LF (status $status)" >&2
  cat "$scratch/capture.err" >&2
  exit 1
fi

# Standard input is read as bytes, as a file is: the CR LF capture from a
# pipe gives the same report.
status=0
perl -pe 's/\n/\r\n/' examples/capture.txt | wine "$exe" - >"$scratch/stdin.report" 2>"$scratch/stdin.err" || status=$?
if [ "$status" != 0 ] || ! cmp "$scratch/stdin.report" "$scratch/capture.report"; then
  echo "windows: varnok.exe - on a CR LF capture in a pipe does not write the example's report (status $status)" >&2
  cat "$scratch/stdin.err" >&2
  exit 1
fi

# Wine hands the program its own Windows path as argv[0], and the hint shows
# it. A directory cannot be opened on Windows, so there it is "Unable to
# open", not the "Read error." of reading one on POSIX systems.
python3 tests/run_golden.py --crlf --hint-name "$(winepath -w "$exe")" --dir-unopenable --retries 2 \
  -- wine "$exe"
echo "windows: $zip packed; varnok.exe passes the golden cases under wine"
