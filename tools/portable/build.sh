#!/bin/sh
# Usage: tools/portable/build.sh [--arch amd64|arm64|armhf|armel] [--sources DIR]
#                                [--libs DIR] [--cache DIR] BUILD_DIR
#                                [CMAKE_ARGS...]
#
# Builds the portable flavour of tavrin: BUILD_DIR/tavrin, one statically
# linked executable (no program interpreter, no shared library) that runs on
# any Linux of the same processor family, the release tarball
# BUILD_DIR/tavrin-<version>-linux-<x86_64|aarch64|armv7l|armv5tel>.tar.gz and
# the package BUILD_DIR/tavrin-<version>-1.<x86_64|aarch64|armv7hl|armv5tel>.rpm, both
# made from what the project's install rules install. (The Debian packages
# are the normal build's, linked with Debian's libraries, for every
# architecture: tools/deb/build.sh.)
#
# --arch names the Debian architecture to build for (default: this
# machine's). Another one is cross-compiled with Debian's cross compiler,
# with the libraries of that architecture installed through multiarch: for
# that the script adds the architecture to dpkg (dpkg --add-architecture)
# and says so; apt then fetches that architecture's package lists too.
# armhf (ARMv7, hard float) and armel (ARMv5TE and later, ARMv6 among
# them, soft float) are built with a 64-bit time_t and 64-bit file offsets
# throughout; where Debian's libraries of the architecture have a 32-bit
# time_t (Debian 12), c-ares is built here from Debian's source package
# too, and so is googletest for the unit tests. armel's tests run under an
# emulated ARM1176 (an ARMv6 processor), the others' under the emulator's
# default processor.
#
# It links a libcurl and an OpenSSL built here from Debian's own source
# packages (the versions Debian maintains, with its patches): libcurl for
# HTTP and HTTPS only, with OpenSSL and the c-ares resolver, OpenSSL static
# and with only what a TLS 1.2 and 1.3 client uses (tools/portable/openssl.sh
# says what it leaves out, and why); and the static c-ares, C++ runtime and
# C library of Debian. CMAKE_ARGS go to CMake, e.g.
# -DSERVICE_HOST=api.example.com or -DCMAKE_BUILD_TYPE=Release; with
# -DBUILD_TESTING=ON the unit and end-to-end tests run against the result
# (a cross-compiled one under Debian's user-mode emulator, qemu-user-static).
#
# Source packages are fetched into --sources DIR (default BUILD_DIR/sources)
# and unpacked there once; builds for several architectures can share one.
# The libraries are built into --libs DIR (default BUILD_DIR): builds of one
# architecture in several directories can share them. Run again, it reuses
# what it fetched and built while everything that made it stays the same
# (tools/portable/libs.sh); remove the sources directory's curl (openssl)
# to fetch and build the latest one again. With --cache DIR, the libraries
# are kept in DIR instead, for every build on the machine, each under a
# name of its own for everything that made it, and the libraries directory
# holds copies (the test command's is /var/cache/tavrin-build). Every file
# it makes carries BUILDINFO and THIRD-PARTY-NOTICES (what is built in, and
# its notices); made from the same source, libraries and options in another
# directory, the program, the tarball and the packages are the same bytes
# (dates: SOURCE_DATE_EPOCH, else the commit's). Installs what it needs
# with apt-get (tools/install-deps.sh).
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
arch=
sources=
libs=
cache=
while [ $# -gt 0 ]; do
  case $1 in
    --libs) [ $# -ge 2 ] || usage; libs=$2; shift 2 ;;
    --libs=*) libs=${1#--libs=}; shift ;;
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --sources) [ $# -ge 2 ] || usage; sources=$2; shift 2 ;;
    --sources=*) sources=${1#--sources=}; shift ;;
    --cache) [ $# -ge 2 ] || usage; cache=$2; shift 2 ;;
    --cache=*) cache=${1#--cache=}; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  usage
fi
case ${arch:-amd64} in
  amd64 | arm64 | armhf | armel) ;;
  *) echo "build-portable: --arch $arch: amd64, arm64, armhf or armel" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
mkdir -p "${sources:-$build/sources}" "${libs:-$build}"
sources=$(cd "${sources:-$build/sources}" && pwd)
libs=$(cd "${libs:-$build}" && pwd)
if [ -n "$cache" ]; then
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd -P)
fi
jobs=$(nproc 2>/dev/null || echo 2)
say() { echo "== portable: $*" >&2; }

# --- what to install ----------------------------------------------------------
testing=OFF
for arg in "$@"; do
  case $arg in
    -DBUILD_TESTING=* | -DBUILD_TESTING:BOOL=*)
      case $(echo "${arg#*=}" | tr '[:lower:]' '[:upper:]') in
        ON | 1 | TRUE | YES | Y) testing=ON ;;
        *) testing=OFF ;;
      esac
      ;;
  esac
done
# dpkg-architecture (dpkg-dev) names the architecture's GNU type and
# library directory.
"$repo/tools/install-deps.sh" dpkg-dev
native=$(dpkg --print-architecture)
arch=${arch:-$native}
build_type=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# What uname -m says on such a machine (armhf: ARMv7; armel: the oldest it
# runs on, ARMv5TE), and what the .rpm's architecture is called.
case $arch in
  armhf) cpu=armv7l rpm_arch=armv7hl ;;
  armel) cpu=armv5tel rpm_arch=armv5tel ;;
  *) cpu=${triplet%%-*} rpm_arch=${triplet%%-*} ;;  # x86_64, aarch64
esac
native_cpu=${build_type%%-*}

# Debian's compiler flags for packages of the architecture (hardening
# included). On a 32-bit architecture everything in the file is built with
# a 64-bit time_t and 64-bit file offsets: the program, libcurl, OpenSSL
# and, where Debian's own packages of that architecture are not built so,
# c-ares (and googletest for the unit tests) from Debian's source packages.
# Debian 13 builds its armhf and armel archives with them (dpkg-buildflags
# says so); Debian 12 does not.
# (dpkg-buildflags maps the directory it runs in to "." in debugging
# information and __FILE__ strings: with a cache, that is the cache, so
# that the flags are the same from every checkout.)
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() {
  (cd "${cache:-.}" && CC=${cross_prefix}gcc DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1")
}
time64=
own_libs=
if [ "$arch" = armhf ] || [ "$arch" = armel ]; then
  time64="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
  case " $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) " in
    *" -D_TIME_BITS=64 "*) ;;
    *) own_libs=1 ;;
  esac
fi
# Nothing of Debian's armel archive is installed: Debian 12's security
# archive no longer carries armel, so its libc6 falls behind this
# machine's, which multiarch would need it to match. c-ares (and
# googletest) are built here; the C library and C++ runtime are the cross
# compiler's own (libc6-dev-armel-cross, libstdc++-12-dev-armel-cross).
multiarch_libs=1
# ARMv5TE has no 64-bit atomic instructions: OpenSSL's 64-bit atomics are
# GCC's libatomic there, which every link with it names last.
atomic_libs=
if [ "$arch" = armel ]; then
  own_libs=1
  multiarch_libs=
  atomic_libs=-latomic
fi

# shellcheck source=tools/lib/foreign-arch.sh
. "$repo/tools/lib/foreign-arch.sh"
[ -z "$multiarch_libs" ] || add_foreign_arch "$arch"

# Libraries are named with the architecture they are built for, tools with
# none (this machine's). rpm makes the .rpm, git names the commit in
# BUILDINFO. OpenSSL's build needs perl;
# googletest is the source of the test library, for every architecture.
deps="cmake make pkg-config patch xz-utils autoconf automake libtool binutils
  util-linux rpm nlohmann-json3-dev perl git${multiarch_libs:+ libc6-dev:$arch}"
if [ -z "$own_libs" ]; then
  deps="$deps libc-ares-dev:$arch"
fi
if [ "$arch" = "$native" ]; then
  deps="$deps g++"
  cross_prefix=
else
  deps="$deps g++-$(echo "$triplet" | tr _ -)"
  cross_prefix=$triplet-
fi
if [ "$testing" = ON ]; then
  deps="$deps python3 openssl ca-certificates"
  if [ -n "$own_libs" ]; then
    deps="$deps googletest"
  else
    deps="$deps libgtest-dev:$arch"
  fi
  [ "$arch" = "$native" ] || deps="$deps qemu-user-static"
fi
# shellcheck disable=SC2086
say "building for $cpu (Debian $arch) on $native_cpu (Debian $native);" \
  "installing what is missing of:" $deps
# shellcheck disable=SC2086
"$repo/tools/install-deps.sh" $deps
# A cross build asks pkg-config about the libraries of the architecture it
# builds for only (a native one's default path holds no other's).
if [ "$arch" != "$native" ]; then
  export PKG_CONFIG_LIBDIR="/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig"
fi

# --- the libraries built here -------------------------------------------------
# From Debian's source packages (tools/portable/sources.sh), each into a
# directory of its own under LIBS (--libs, else the build directory) or in
# the cache, where it is reused while what made it stays the same
# (tools/portable/libs.sh): OpenSSL for every architecture
# (tools/portable/openssl.sh), c-ares where Debian's has a 32-bit time_t
# (tools/portable/c-ares.sh) and libcurl (tools/portable/curl.sh).
# shellcheck source=tools/portable/libs.sh
. "$repo/tools/portable/libs.sh"
# shellcheck source=tools/portable/sources.sh
. "$repo/tools/portable/sources.sh"
# shellcheck source=tools/portable/openssl.sh
. "$repo/tools/portable/openssl.sh"
# shellcheck source=tools/portable/c-ares.sh
. "$repo/tools/portable/c-ares.sh"
# shellcheck source=tools/portable/curl.sh
. "$repo/tools/portable/curl.sh"
build_openssl
ares_root=
if [ -n "$own_libs" ]; then
  build_c_ares
fi
build_curl

# --- tavrin -------------------------------------------------------------------
toolchain=
if [ "$arch" != "$native" ]; then
  # Debian's cross compiler, the libraries of the architecture from its
  # multiarch directory, and programs built for it run by the emulator
  # (cmake/debian-cross.cmake, which the Debian packages' cross builds use
  # too).
  toolchain=$repo/cmake/debian-cross.cmake
  # Debian 12's qemu-user-static has qemu-aarch64-static and
  # qemu-arm-static; where qemu-user is built static itself, qemu-aarch64
  # will do. The empty-root tests copy it into a root of nothing, so it
  # must be static.
  case $arch in
    armhf | armel) qemu=arm ;;
    *) qemu=$cpu ;;
  esac
  emulator=
  for candidate in "qemu-$qemu-static" "qemu-$qemu"; do
    path=$(command -v "$candidate" || true)
    if [ -n "$path" ] && ! readelf -lW "$(readlink -f "$path")" | grep -q INTERP; then
      emulator=$(readlink -f "$path")
      break
    fi
  done
  if [ "$testing" = ON ] && [ -z "$emulator" ]; then
    echo "build-portable: no static user-mode emulator for $cpu (qemu-$qemu-static) to run the tests" >&2
    exit 1
  fi
  set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIN_DEB_HOST_ARCH="$arch" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator"
fi
set -- "$@" -DOPENSSL_ROOT_DIR="$ssl_root" -DOPENSSL_INCLUDE_DIR="$ssl_root/include" \
  -DOPENSSL_SSL_LIBRARY="$ssl_root/lib/$multiarch/libssl.a" \
  -DOPENSSL_CRYPTO_LIBRARY="$ssl_root/lib/$multiarch/libcrypto.a"
if [ -n "$own_libs" ]; then
  set -- "$@" -DTAVRIN_CARES_LIBRARY="$ares_root/lib/$multiarch/libcares.a"
  if [ "$testing" = ON ]; then
    # shellcheck source=tools/portable/googletest.sh
    . "$repo/tools/portable/googletest.sh"
    build_googletest
    set -- "$@" -DGTest_DIR="$gdir/prefix/lib/cmake/GTest"
  fi
fi
# The .rpm's name of the architecture.
set -- "$@" -DTAVRIN_RPM_ARCHITECTURE="$rpm_arch"
[ -z "$atomic_libs" ] || set -- "$@" -DCMAKE_CXX_STANDARD_LIBRARIES="$atomic_libs"
say "configuring and building tavrin in $build"
cmake -S "$repo" -B "$build" -DBUILD_TESTING=OFF "$@" \
  -DTAVRIN_PORTABLE=ON -DTAVRIN_CURL_PREFIX="$prefix" >/dev/null
# Linked anew every time: an apt upgrade leaves a static library of
# Debian's with its package's date, older than the last link, and make
# would keep a program that no longer holds what BUILDINFO names.
rm -f "$build/tavrin"
cmake --build "$build" -j "$jobs"

binary=$build/tavrin
if readelf -lW "$binary" | grep -q 'INTERP'; then
  echo "build-portable: $binary has a program interpreter: it is not static" >&2
  exit 1
fi
machine=$(readelf -hW "$binary" | sed -n 's/^ *Machine: *//p')
case $cpu:$machine in
  x86_64:*X86-64 | aarch64:AArch64 | armv7l:ARM | armv5tel:ARM) ;;
  *)
    echo "build-portable: $binary is for \"$machine\", not $cpu" >&2
    exit 1
    ;;
esac
if [ "$arch" = armhf ]; then
  # ARMv7 with the hard-float calling convention (floating-point arguments
  # in VFP registers), as Debian's armhf.
  attributes=$(readelf -AW "$binary")
  if ! echo "$attributes" | grep -q 'Tag_CPU_arch: v7$' ||
    ! echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers'; then
    echo "build-portable: $binary is not for ARMv7 with hard float:" >&2
    echo "$attributes" >&2
    exit 1
  fi
fi
if [ "$arch" = armel ]; then
  # The soft-float calling convention, as Debian's armel. (The file's
  # processor tag says v7: libatomic carries variants for later processors,
  # which it picks at run time where the processor has them. That no
  # instruction an ARMv6 lacks runs is what the tests under an emulated
  # ARM1176 show.)
  attributes=$(readelf -AW "$binary")
  if echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers'; then
    echo "build-portable: $binary is not for soft float:" >&2
    echo "$attributes" >&2
    exit 1
  fi
fi
if readelf -dW "$binary" | grep -q '(NEEDED)'; then
  echo "build-portable: $binary needs shared libraries:" >&2
  readelf -dW "$binary" | grep '(NEEDED)' >&2
  exit 1
fi
if [ -n "$time64" ]; then
  # Which calls the file takes from the C library, from the linker's cross
  # reference table (BUILD_DIR/tavrin.map): each must be the one with a
  # 64-bit time_t and file offsets.
  "$repo/tools/portable/time64-check.sh" "$build/tavrin.map" \
    "$("${cross_prefix}gcc" -print-file-name=libc.a)" >"$build/time64.txt" || {
    cat "$build/time64.txt" >&2
    exit 1
  }
  say "$(head -n 1 "$build/time64.txt")"
fi

# --- the release files ---------------------------------------------------------
# BUILDINFO and the notices, the tarball and the .rpm.
# shellcheck source=tools/portable/package.sh
. "$repo/tools/portable/package.sh"

# --- tests --------------------------------------------------------------------
if [ "$(cache BUILD_TESTING)" = ON ]; then
  if [ "$arch" = "$native" ]; then
    say "unit and end-to-end tests against the static binary"
  else
    say "unit and end-to-end tests against the static binary, under $emulator"
  fi
  # armel's on an ARMv6 processor, the oldest it is for in use: an
  # instruction of a later one would fail there.
  if [ "$arch" = armel ]; then
    (cd "$build" && QEMU_CPU=arm1176 ctest --output-on-failure -j "$jobs")
  else
    (cd "$build" && ctest --output-on-failure -j "$jobs")
  fi
  # Cases a test skips pass in ctest's eyes: they are listed, with why.
  grep -hE " \.\.\. skipped ['\"]" "$build/Testing/Temporary/LastTest.log" \
    >"$build/skipped.txt" || true
  if [ -s "$build/skipped.txt" ]; then
    say "end-to-end cases skipped, and why:"
    sed 's/^/   /' "$build/skipped.txt" >&2
  fi
fi
