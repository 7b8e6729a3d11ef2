#!/bin/sh
# Usage: (in /tmp/tavrin-release) sh source/tools/portable/release-builds.sh
#        HOST [allow-behind]
#
# The builds of a release, run by tools/release.sh inside its private
# mount namespace, where the release's build directory is
# /tmp/tavrin-release, holding the commit's clone in source/. First, before
# anything is built, the libraries the portable files will build in are
# compared with the newest versions Debian lists
# (tools/portable/current.sh, into behind.tsv): when one is behind, it
# says so, a line each, and exits 3, unless allow-behind is given. Then the
# packages for amd64, arm64 and armhf, once for Debian 12 and once for
# Debian 13, each built in a root of that release
# (tools/deb/release-builds.sh), then the portable file for x86-64, arm64,
# armhf and armel (tools/portable/build.sh, into amd64/, arm64/, armhf/ and
# armel/, sharing sources/), all for the service at HOST, Release builds,
# without tests. The armel file is for ARMv6 processors, which nothing else
# runs on and which the test command does not build for: its unit and
# end-to-end tests run here, in a build of it for the stand-in service
# (armel-test/, the same libraries), under an emulated ARM1176. What they make is
# copied into out/, and checked with lintian and rpmlint
# (tools/packages/lint.sh). Each build's output goes to logs/NAME.log; a
# failure shows its end.
set -eu

host=$1
allow=${2:-}
top=/tmp/tavrin-release
src=$top/source
[ "$(pwd -P)" = "$top" ] || { echo "release-builds: run in $top" >&2; exit 2; }
version=$(sed -n 's/^project(tavrin VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
rm -rf "$top/out" "$top/logs"
mkdir -p "$top/out" "$top/logs" "$top/sources"
# shellcheck source=tools/lib/release-step.sh
. "$src/tools/lib/release-step.sh"

say "the libraries to build in, against the newest Debian lists (tools/portable/current.sh)"
# shellcheck disable=SC2016 # expanded by the inner shell
step current sh -c '"$1" --sources "$2" amd64 arm64 armhf armel >"$3"' sh \
  "$src/tools/portable/current.sh" "$top/sources" "$top/behind.tsv"
if [ -s "$top/behind.tsv" ]; then
  awk -F '\t' '{ printf "release: %s: Debian lists %s, the release would build in %s: %s\n", $1, $3, $2, $4 }' \
    "$top/behind.tsv" >&2
  [ "$allow" = allow-behind ] || exit 3
  say "building with them all the same (--allow-behind): BUILDINFO, the summary and NOTICE-BEHIND name them"
fi

sh "$src/tools/deb/release-builds.sh" "$host" bookworm trixie

for arch in amd64 arm64 armhf armel; do
  say "the portable file for $arch (tools/portable/build.sh --arch $arch)"
  step "portable-$arch" "$src/tools/portable/build.sh" --arch "$arch" \
    --sources "$top/sources" "$top/$arch" -DSERVICE_HOST="$host" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cp "$top/$arch/tavrin-$version-linux-"*.tar.gz "$top/$arch/tavrin-$version-1."*.rpm \
    "$top/out/"
done

say "the armel file's tests, under an emulated ARMv6 (tools/portable/build.sh --arch armel, for the stand-in)"
step portable-armel-test "$src/tools/portable/build.sh" --arch armel --sources "$top/sources" \
  --libs "$top/armel" "$top/armel-test" -DSERVICE_HOST=127.0.0.1:8443 \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON

say "lintian and rpmlint"
step lint "$src/tools/packages/lint.sh" "$top"/out/*.deb "$top"/out/*.rpm
