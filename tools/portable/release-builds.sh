#!/bin/sh
# Usage: (in /tmp/tavrin-release) sh source/tools/portable/release-builds.sh HOST
#
# The builds of a release, run by tools/release.sh inside its private
# mount namespace, where the release's build directory is
# /tmp/tavrin-release, holding the commit's clone in source/: the portable
# file for x86-64, arm64 and armhf (tools/build-portable.sh, into amd64/,
# arm64/ and armhf/, sharing sources/) and the normal build's Debian package
# for amd64 (deb-amd64/), all for the service at HOST, Release builds,
# without tests. What they make is copied into out/, and checked with
# lintian and rpmlint (tools/portable/lint.sh). Each build's output goes to
# logs/NAME.log; a failure shows its end.
set -eu

host=$1
top=/tmp/tavrin-release
src=$top/source
[ "$(pwd -P)" = "$top" ] || { echo "release-builds: run in $top" >&2; exit 2; }
version=$(sed -n 's/^project(tavrin VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
rm -rf "$top/out" "$top/logs"
mkdir -p "$top/out" "$top/logs" "$top/sources"
say() { echo "== release: $*" >&2; }

# step NAME COMMAND...: COMMAND with its output in logs/NAME.log, timed.
step() {
  name=$1
  shift
  begun=$(date +%s)
  "$@" >"$top/logs/$name.log" 2>&1 || {
    echo "release: $name failed; the end of logs/$name.log:" >&2
    tail -n 40 "$top/logs/$name.log" >&2
    exit 1
  }
  say "$name: done in $(($(date +%s) - begun)) s"
}

for arch in amd64 arm64 armhf; do
  say "the portable file for $arch (tools/build-portable.sh --arch $arch)"
  step "portable-$arch" "$src/tools/build-portable.sh" --arch "$arch" \
    --sources "$top/sources" "$top/$arch" -DSERVICE_HOST="$host" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cp "$top/$arch/tavrin-$version-linux-"*.tar.gz "$top/$arch/tavrin-$version-1."*.rpm \
    "$top/out/"
  [ "$arch" = amd64 ] || cp "$top/$arch/tavrin_${version}_$arch.deb" "$top/out/"
done

say "the Debian package for amd64, linked with Debian's shared libraries"
"$src/tools/install-deps.sh" cmake g++ make pkg-config libcurl4-openssl-dev \
  libssl-dev nlohmann-json3-dev dpkg-dev file
# shellcheck disable=SC2016 # expanded by the inner shell
step deb-amd64-build sh -c '
  rm -rf "$2" &&
  cmake -S "$1" -B "$2" -DSERVICE_HOST="$3" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF &&
  cmake --build "$2" -j "$(nproc)" &&
  (cd "$2" && cpack -G DEB -B "$2/package")' sh "$src" "$top/deb-amd64" "$host"
cp "$top/deb-amd64/package/tavrin_${version}_amd64.deb" "$top/out/"

say "lintian and rpmlint"
step lint "$src/tools/portable/lint.sh" "$top"/out/*.deb "$top"/out/*.rpm
