#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a
# scratch root and runs the program it installs on the example capture.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"

# dpkg-shlibdeps (dpkg-dev) gives the package its exact library versions;
# groff, man and mandoc check the manual page; lintian checks the package.
# A fresh machine may lack them.
missing=()
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v groff >/dev/null || missing+=(groff-base)
command -v man >/dev/null || missing+=(man-db)
command -v lintian >/dev/null || missing+=(lintian)
command -v mandoc >/dev/null || missing+=(mandoc)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
for tool in lintian mandoc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing and could not be installed" >&2; exit 1; }
done

# build/ is the release preset's (Ninja) tree: configured by any other
# command, it would take another generator and the preset would refuse it.
if [ "$build" = build ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build" >/dev/null
fi
cmake --build "$build" --target varnok
version="$(sed -n 's/^set(VARNOK_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)"
deb="varnok_${version}_$(dpkg --print-architecture).deb"
rm -f "$build/$deb"
(cd "$build" && cpack -G DEB)
[ -f "$build/$deb" ] || { echo "cpack did not write $deb" >&2; exit 1; }

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package $deb: $*" >&2; exit 1; }

check_field() {
  local got
  got="$(dpkg-deb -f "$build/$deb" "$1")"
  [ "$got" = "$2" ] || fail "field $1 is '$got', not '$2'"
}
check_field Package varnok
check_field Version "$version"
check_field Section utils
dpkg-deb -f "$build/$deb" Maintainer | grep -q 'varnok developers'
dpkg-deb -f "$build/$deb" Depends | grep -q 'libc6'
# --mqtt: the client library, and the unit that runs it day and night.
dpkg-deb -f "$build/$deb" Depends | grep -q 'libmosquitto1' || fail "the package does not depend on libmosquitto1"
dpkg-deb -f "$build/$deb" Description | grep -q 'MIT licence' || fail "the description does not name the licence"

# No error or warning, and no information tag but the one explained in
# cmake/packaging.cmake.
known_info='hardening-no-fortify-functions'
tags="$(lintian --display-info "$build/$deb" 2>/dev/null)" || true
echo "${tags:-lintian: no tags}"
unexpected="$(printf '%s\n' "$tags" | grep -E '^[EWI]: ' | grep -vE "^I: varnok: (${known_info}) " || true)"
[ -z "$unexpected" ] || fail "lintian found: $unexpected"

dpkg -x "$build/$deb" "$root"
doc="$root/usr/share/doc/varnok"
bin="$root/usr/bin/varnok"
page="$root/usr/share/man/man1/varnok.1.gz"
for f in "$bin" "$page" "$doc/copyright" "$doc/changelog.gz" "$doc/examples/capture.txt" \
         "$doc/examples/capture.report" "$root/usr/share/bash-completion/completions/varnok"; do
  [ -f "$f" ] || fail "no ${f#"$root"/}"
done
[ -x "$bin" ] || fail "usr/bin/varnok is not executable"
unit="$root/lib/systemd/system/varnok@.service"
[ -f "$unit" ] || fail "no lib/systemd/system/varnok@.service"
[ -f "$doc/examples/varnok.conf" ] || fail "no example settings for the unit"
if command -v systemd-analyze >/dev/null; then
  # Its settings as the unit would be started for a receiver "north".
  mkdir -p "$root/check"
  cp "$unit" "$root/check/varnok@.service"
  sed -i "s|/usr/bin/varnok|$bin|" "$root/check/varnok@.service"
  verify="$(systemd-analyze verify "$root/check/varnok@north.service" 2>&1 | grep -v -e 'Failed to load environment' -e 'conf: No such file' -e "Command 'man " || true)"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi

# Compressed without name or time stamp: the same sources give the same bytes.
for gz in "$page" "$doc/changelog.gz"; do
  [ "$(head -c 8 "$gz" | od -An -tx1 | tr -d ' \n')" = "1f8b080000000000" ] ||
    fail "${gz#"$root"/} carries a name or time stamp"
done
top="$(gzip -dc "$doc/changelog.gz" | head -n 1)"
[ "${top%%;*}" = "varnok ($version) unstable" ] || fail "the changelog starts '$top', not with version $version"
grep -q '^License: Expat$' "$doc/copyright" || fail "the copyright file names no MIT (Expat) licence"
cmp examples/capture.txt "$doc/examples/capture.txt"

warnings="$(gzip -dc "$page" | groff -man -ww -Tutf8 -z 2>&1)"
[ -z "$warnings" ] || fail "groff: $warnings"
if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man -l: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "varnok v$version"
fi
# The release date is a month, which mandoc cannot parse as a full date;
# that is the one message allowed.
lint="$(mandoc -T lint "$page" 2>&1 | grep -v 'cannot parse date, using it verbatim' || true)"
[ -z "$lint" ] || fail "mandoc -T lint: $lint"
"$bin" -h | grep -q "v$version"

"$bin" examples/capture.txt > "$root/capture.report"
cmp examples/capture.report "$root/capture.report"
echo "package $deb: lintian clean; binary, page, completion and example install and run"
