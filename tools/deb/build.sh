#!/bin/sh
# Usage: tools/deb/build.sh [--arch amd64|arm64|armhf] BUILD_DIR [CMAKE_ARGS...]
#
# Builds the Debian package of tavrin for one architecture, for the Debian
# release this machine runs: the project as it is (not the portable
# flavour), linked with that architecture's shared libcurl and OpenSSL of
# Debian, which apt keeps current. It makes
#
#   BUILD_DIR/tavrin_<version>-1~deb<N>_<arch>.deb
#
# where N is this machine's Debian release (12, 13: packaging/cpack.cmake),
# with its Depends computed by dpkg-shlibdeps among the libraries of that
# architecture and release. --arch names the Debian architecture (default:
# this machine's); another one is cross-compiled with Debian's cross
# compiler against that architecture's libcurl4-openssl-dev and libssl-dev,
# installed beside this machine's through multiarch
# (cmake/debian-cross.cmake): for that the script adds the architecture to
# dpkg (dpkg --add-architecture) and says so.
#
# CMAKE_ARGS go to CMake, e.g. -DSERVICE_HOST=api.example.com
# -DCMAKE_BUILD_TYPE=Release; the tests are not built (the test command
# runs end-to-end cases against the packaged program, tools/test.sh). Dates
# in the package are SOURCE_DATE_EPOCH, else the commit's: built again from
# the same source with the same packages installed, in the same directory,
# it is the same bytes. Installs what it needs with apt-get
# (tools/install-deps.sh).
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
arch=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    -h | --help) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
say() { echo "== deb: $*" >&2; }

"$repo/tools/install-deps.sh" dpkg-dev
native=$(dpkg --print-architecture)
arch=${arch:-$native}
case $arch in
  amd64 | arm64 | armhf) ;;
  *) echo "build-deb: --arch $arch: amd64, arm64 or armhf" >&2; exit 2 ;;
esac
# shellcheck source=tools/lib/foreign-arch.sh
. "$repo/tools/lib/foreign-arch.sh"
add_foreign_arch "$arch"

# The tools are this machine's, the libraries the architecture's. cpack's
# dpkg-shlibdeps needs file; git names the commit in BUILDINFO.
tools="cmake make pkg-config nlohmann-json3-dev dpkg-dev file git"
libs="libcurl4-openssl-dev:$arch libssl-dev:$arch libc6-dev:$arch"
if [ "$arch" = "$native" ]; then
  # shellcheck disable=SC2086 # one word each
  "$repo/tools/install-deps.sh" $tools g++ $libs
else
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  # shellcheck disable=SC2086 # one word each
  "$repo/tools/install-deps.sh" $tools "g++-$(echo "$triplet" | tr _ -)"
  # The other architecture's development packages beside this machine's
  # own: they share their manual pages, which dpkg wants alike in both.
  # Debian 13's are not always (libpsl-dev's libpsl.3.gz differs between
  # amd64 and arm64, and dpkg refuses to install the second), so they are
  # installed without manual pages (dpkg --path-exclude); this machine's
  # own keep theirs. (apt reads the option from APT_CONFIG, which sudo
  # leaves out: run as root.)
  apt_config=$(mktemp)
  trap 'rm -f "$apt_config"' EXIT
  [ ! -f /etc/apt/apt.conf ] || echo '#include "/etc/apt/apt.conf";' >"$apt_config"
  echo 'DPkg::Options:: "--path-exclude=/usr/share/man/*";' >>"$apt_config"
  # shellcheck disable=SC2086 # one word each
  APT_CONFIG=$apt_config "$repo/tools/install-deps.sh" $libs
  set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/debian-cross.cmake" \
    -DTAVRIN_DEB_HOST_ARCH="$arch"
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)
  [ -z "$SOURCE_DATE_EPOCH" ] || export SOURCE_DATE_EPOCH
fi

say "building for Debian $arch on $native in $build"
cmake -S "$repo" -B "$build" "$@" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package") >"$build/cpack.log" 2>&1 || {
  tail -n 30 "$build/cpack.log" >&2
  exit 1
}
version=$(sed -n 's/^TAVRIN_DEB_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb=tavrin_${version}_$arch.deb
if [ ! -f "$build/package/$deb" ]; then
  echo "build-deb: cpack made no $deb:" >&2
  ls "$build/package" >&2
  exit 1
fi
rm -f "$build"/tavrin_*.deb
mv "$build/package/$deb" "$build/$deb"
rm -rf "$build/package"
say "built $build/$deb (Depends: $(dpkg-deb -f "$build/$deb" Depends))"
