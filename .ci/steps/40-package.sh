#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# program it installs on the example capture.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"

# dpkg-shlibdeps (dpkg-dev) gives the package its exact library versions;
# groff and man check the manual page. A fresh machine may lack them.
missing=()
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v groff >/dev/null || missing+=(groff-base)
command -v man >/dev/null || missing+=(man-db)
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target varnok
version="$(sed -n 's/^set(VARNOK_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)"
deb="varnok_${version}_$(dpkg --print-architecture).deb"
rm -f "$build/$deb"
(cd "$build" && cpack -G DEB)
[ -f "$build/$deb" ] || { echo "cpack did not write $deb" >&2; exit 1; }

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

check_field() {
  local got
  got="$(dpkg-deb -f "$build/$deb" "$1")"
  [ "$got" = "$2" ] || { echo "package field $1 is '$got', not '$2'" >&2; exit 1; }
}
check_field Package varnok
check_field Version "$version"
check_field Section utils
dpkg-deb -f "$build/$deb" Maintainer | grep -q 'varnok developers'
dpkg-deb -f "$build/$deb" Depends | grep -q 'libc6'

dpkg -x "$build/$deb" "$root"
bin="$root/usr/bin/varnok"
page="$root/usr/share/man/man1/varnok.1"
[ -x "$bin" ] || { echo "the package has no usr/bin/varnok" >&2; exit 1; }
[ -f "$page" ] || { echo "the package has no usr/share/man/man1/varnok.1" >&2; exit 1; }

warnings="$(groff -man -ww -Tutf8 -z "$page" 2>&1)"
[ -z "$warnings" ] || { echo "groff: $warnings" >&2; exit 1; }
if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "man -l: $warnings" >&2; exit 1; }
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "varnok v$version"
fi
"$bin" -h | grep -q "v$version"

"$bin" examples/capture.txt > "$root/capture.report"
cmp examples/capture.report "$root/capture.report"
echo "package $deb: binary and manual page install and run"
