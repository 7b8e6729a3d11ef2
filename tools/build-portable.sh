#!/bin/sh
# Usage: tools/build-portable.sh [--arch amd64|arm64|armhf] [--sources DIR]
#                                [--libs DIR] BUILD_DIR [CMAKE_ARGS...]
#
# Builds the portable flavour of tavrin: BUILD_DIR/tavrin, one statically
# linked executable (no program interpreter, no shared library) that runs on
# any Linux of the same processor family, the release tarball
# BUILD_DIR/tavrin-<version>-linux-<x86_64|aarch64|armv7l>.tar.gz and the
# package BUILD_DIR/tavrin-<version>-1.<x86_64|aarch64|armv7hl>.rpm, both
# made from what the project's install rules install; for arm64 and armhf
# also the Debian package BUILD_DIR/tavrin_<version>_<arm64|armhf>.deb (the
# amd64 one is the normal build's, which links Debian's libraries).
#
# --arch names the Debian architecture to build for (default: this
# machine's). Another one is cross-compiled with Debian's cross compiler,
# with the libraries of that architecture installed through multiarch: for
# that the script adds the architecture to dpkg (dpkg --add-architecture)
# and says so; apt then fetches that architecture's package lists too.
# armhf (ARMv7, hard float) is built with a 64-bit time_t and 64-bit file
# offsets throughout; where Debian's armhf libraries have a 32-bit time_t
# (Debian 12), OpenSSL and c-ares are built here from Debian's source
# packages too, and so is googletest for the unit tests.
#
# It links a libcurl built here from Debian's own curl source package (the
# version Debian maintains, with its patches), configured for HTTP and HTTPS
# only, with OpenSSL and the c-ares resolver, and the static OpenSSL, c-ares,
# C++ runtime and C library of Debian. CMAKE_ARGS go to CMake, e.g.
# -DSERVICE_HOST=api.example.com or -DCMAKE_BUILD_TYPE=Release; with
# -DBUILD_TESTING=ON the unit and end-to-end tests run against the result
# (a cross-compiled one under Debian's user-mode emulator, qemu-user-static).
#
# Source packages are fetched into --sources DIR (default BUILD_DIR/sources)
# and unpacked there once; builds for several architectures can share one.
# The libraries are built into --libs DIR (default BUILD_DIR): builds of one
# architecture in several directories can share them. Run again, it reuses
# what it fetched and built; remove the libraries directory's libcurl and
# the sources directory's curl to fetch and build the latest curl again.
# Every file it makes carries BUILDINFO and THIRD-PARTY-NOTICES (what is
# built in, and its notices); made from the same source, libraries and
# options in another directory, the program, the tarball and the packages
# are the same bytes (dates: SOURCE_DATE_EPOCH, else the commit's).
# Installs what it needs with apt-get (tools/install-deps.sh).
set -eu

usage() {
  sed -n '2,43p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
arch=
sources=
libs=
while [ $# -gt 0 ]; do
  case $1 in
    --libs) [ $# -ge 2 ] || usage; libs=$2; shift 2 ;;
    --libs=*) libs=${1#--libs=}; shift ;;
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --sources) [ $# -ge 2 ] || usage; sources=$2; shift 2 ;;
    --sources=*) sources=${1#--sources=}; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  usage
fi
case ${arch:-amd64} in
  amd64 | arm64 | armhf) ;;
  *) echo "build-portable: --arch $arch: amd64, arm64 or armhf" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
mkdir -p "${sources:-$build/sources}" "${libs:-$build}"
sources=$(cd "${sources:-$build/sources}" && pwd)
libs=$(cd "${libs:-$build}" && pwd)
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
# What uname -m says on such a machine (armhf: ARMv7), and what the .rpm's
# architecture is called.
case $arch in
  armhf) cpu=armv7l rpm_arch=armv7hl ;;
  *) cpu=${triplet%%-*} rpm_arch=${triplet%%-*} ;;  # x86_64, aarch64
esac
native_cpu=${build_type%%-*}

# Debian's compiler flags for packages of the architecture (hardening
# included). On a 32-bit architecture everything in the file is built with
# a 64-bit time_t and 64-bit file offsets: the program, libcurl and, where
# Debian's own packages of that architecture are not built so, OpenSSL and
# c-ares (and googletest for the unit tests) from Debian's source packages.
# Debian 13 builds its armhf archive with them (dpkg-buildflags says so);
# Debian 12 does not.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { CC=${cross_prefix}gcc DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
time64=
own_libs=
if [ "$arch" = armhf ]; then
  time64="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
  case " $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) " in
    *" -D_TIME_BITS=64 "*) ;;
    *) own_libs=1 ;;
  esac
fi

if [ "$arch" != "$native" ] &&
  ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  say "adding the architecture $arch to dpkg (dpkg --add-architecture $arch)" \
    "to install its libraries: apt fetches $arch package lists from" \
    "now on. To undo: remove the :$arch packages, then dpkg --remove-architecture $arch"
  if [ "$(id -u)" -eq 0 ]; then
    dpkg --add-architecture "$arch"
  else
    sudo dpkg --add-architecture "$arch"
  fi
fi

# Libraries are named with the architecture they are built for, tools with
# none (this machine's). zlib1g-dev and libzstd-dev: Debian 13's static
# libcrypto links them. rpm makes the .rpm. Built here, OpenSSL needs perl;
# googletest is the source of the test library, for every architecture.
deps="cmake make pkg-config patch xz-utils autoconf automake libtool binutils
  util-linux rpm nlohmann-json3-dev"
if [ -n "$own_libs" ]; then
  deps="$deps perl libc6-dev:$arch"
else
  deps="$deps libssl-dev:$arch libc-ares-dev:$arch zlib1g-dev:$arch libzstd-dev:$arch"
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

# --- Debian's source packages -------------------------------------------------
# Fetched from the Debian archive apt already uses, through a private source
# list and package lists in the sources directory (apt's configuration and
# state stay as they are), and unpacked there once: SOURCES/PKG/download
# holds what apt fetched, SOURCES/PKG/source the unpacked tree, with
# Debian's patches. Builds happen outside the tree, in BUILD_DIR.
apt_ready=
# apt_private apt-get|apt-cache ARGS...: with the private source list and
# package lists.
apt_private() {
  tool=$1
  shift
  set -- -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$sources/apt/sources.list.d" \
    -o Dir::State::Lists="$sources/apt/lists" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o Acquire::Languages=none -o DPkg::Lock::Timeout=600 -q "$@"
  # apt downloads as its own user where it can; the download directory must
  # be that user's, and reachable.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 &&
    ! runuser -u _apt -- test -w "$sources/apt" 2>/dev/null; then
    set -- -o APT::Sandbox::User=root "$@"
  fi
  "$tool" "$@"
}

prepare_apt() {
  [ -z "$apt_ready" ] || return 0
  rm -rf "$sources/apt"
  mkdir -p "$sources/apt/sources.list.d" "$sources/apt/lists/partial"
  # The deb-src twins of the system's own Debian archive entries. Third-party
  # repositories serve no sources and are left out.
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d \
    lists Dir::State::Lists/d)"
  set --
  [ -r "${list:-/etc/apt/sources.list}" ] && set -- "${list:-/etc/apt/sources.list}"
  for f in "${parts:-/etc/apt/sources.list.d/}"*.list "${parts:-/etc/apt/sources.list.d/}"*.sources; do
    [ -r "$f" ] && set -- "$@" "$f"
  done
  if [ $# -eq 0 ] || ! awk -v lists="${lists:-/var/lib/apt/lists/}" \
    -f "$repo/tools/portable/deb-src.awk" "$@" \
    >"$sources/apt/sources.list.d/debian-src.sources"; then
    echo "build-portable: no Debian archive among apt's sources (${list:-} ${parts:-})" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown -R _apt "$sources/apt"
  fi
  apt_private apt-get update >"$sources/apt/update.log"
  apt_ready=1
}

# fetch_source PKG: the newest version of Debian's source package PKG that
# can be downloaded, into SOURCES/PKG/download. apt checks the files
# against the archive's signed index. Should the newest version's files be
# missing from the mirror, the newest one that can be had is built, and
# that is said loudly: it may lack fixes.
fetch_source() {
  pkg=$1
  say "fetching Debian's $pkg source package"
  prepare_apt
  download=$sources/$pkg/download
  log=$sources/$pkg/source.log
  rm -rf "$download"
  mkdir -p "$download"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$download"
  fi
  : >"$log"
  versions=$(apt_private apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vru)
  newest=$(echo "$versions" | head -n 1)
  for version in $versions; do
    rm -rf "${download:?}/"*
    if (cd "$download" && apt_private apt-get source --download-only "$pkg=$version") \
      >>"$log" 2>&1; then
      if [ "$version" != "$newest" ]; then
        echo "build-portable: WARNING: the archive lists $pkg $newest, but its" \
          "files could not be downloaded (see $log); building $version, the" \
          "newest that could: it may lack fixes that $newest has" >&2
      fi
      return 0
    fi
  done
  echo "build-portable: no version of Debian's $pkg source package could be" \
    "downloaded:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# unpack_source PKG: SOURCES/PKG/source, with Debian's patches applied (and
# for curl, as Debian's build of libcurl4-openssl-dev does, without the last
# two, which make the GnuTLS and NSS flavours); configure made anew where
# the patches change configure.ac, as Debian's build does.
unpack_source() {
  pkg=$1
  dsc=$(ls "$sources/$pkg/download/${pkg}_"*.dsc)
  say "unpacking $(basename "$dsc")"
  tree=$sources/$pkg/source
  rm -rf "$tree"
  # apt has checked every file of the package against the archive's signed
  # index already; dpkg-source would only warn that it has no key.
  dpkg-source --no-check -x "$dsc" "$tree" >"$sources/$pkg/unpack.log"
  case $pkg in
    curl)
      for p in 99_nss.patch 90_gnutls.patch; do
        if grep -qx "$p" "$tree/debian/patches/series"; then
          patch -R -p1 -s -d "$tree" <"$tree/debian/patches/$p"
        fi
      done
      ;;
  esac
  case $pkg in
    curl | c-ares) (cd "$tree" && autoreconf -fi) >>"$sources/$pkg/unpack.log" 2>&1 ;;
  esac
  touch "$tree/.tavrin-unpacked"
}

# source_of PKG: fetches and unpacks PKG where that has not been done, and
# sets src to its unpacked tree and src_version to its Debian version. One
# run at a time does so in a sources directory.
source_of() {
  exec 8>"$sources/.lock"
  flock 8
  if ! ls "$sources/$1/download/${1}_"*.dsc >/dev/null 2>&1; then
    rm -rf "$sources/$1/source"
    fetch_source "$1"
  fi
  [ -f "$sources/$1/source/.tavrin-unpacked" ] || unpack_source "$1"
  exec 8>&-
  src=$sources/$1/source
  src_version=$(sed -n 's/^Version: //p' "$sources/$1/download/${1}_"*.dsc)
}

# --- OpenSSL and c-ares with 64-bit time, where Debian's are not -------------
# (armhf on Debian 12.) Built as Debian builds them (debian/rules:
# OpenSSL's configuration and Debian's "debian-<arch>" target; c-ares with
# its symbols hidden), but static only and with a 64-bit time_t and file
# offsets, installed under LIBS/NAME/root/usr with Debian's paths, so
# that the directories compiled into OpenSSL are those of Debian's own
# package (never read: the program loads no configuration, engine or
# provider module).
# built_here NAME WANTED: whether LIBS/NAME was built from what WANTED
# says (the source's version and the options and flags).
built_here() {
  [ -f "$libs/$1/stamp" ] && [ "$(cat "$libs/$1/stamp")" = "$2" ]
}
if [ -n "$own_libs" ]; then
  lib_cflags=$(flags CFLAGS)
  lib_cppflags="$(flags CPPFLAGS) $time64"
  lib_ldflags=$(flags LDFLAGS)
  cross_options=
  [ "$arch" = "$native" ] || cross_options="--build=$build_type --host=$triplet"

  source_of openssl
  ssl_version=$src_version
  ssl_options="no-shared --prefix=/usr --openssldir=/usr/lib/ssl
    --libdir=lib/$multiarch no-idea no-mdc2 no-rc5 no-zlib no-ssl3
    no-ssl3-method enable-rfc3779 enable-cms no-capieng no-rdrand debian-$arch"
  ssl_root=$libs/openssl/root/usr
  # shellcheck disable=SC2086
  wanted=$(printf '%s\n' "$ssl_version" $ssl_options "$lib_cflags" "$lib_cppflags" "$lib_ldflags")
  if built_here openssl "$wanted"; then
    say "reusing OpenSSL $ssl_version in $ssl_root"
  else
    say "building OpenSSL $ssl_version (static, 64-bit time_t)"
    dir=$libs/openssl
    rm -rf "$dir"
    mkdir -p "$dir/build"
    # shellcheck disable=SC2086
    (cd "$dir/build" && CFLAGS="$lib_cflags" CPPFLAGS="$lib_cppflags" \
      LDFLAGS="$lib_ldflags" CROSS_COMPILE=$cross_prefix "$src/Configure" $ssl_options) \
      >"$dir/configure.log" 2>&1 || { tail -n 30 "$dir/configure.log" >&2; exit 1; }
    { make -C "$dir/build" -j "$jobs" build_libs &&
      make -C "$dir/build" install_dev DESTDIR="$dir/root"; } >"$dir/make.log" 2>&1 ||
      { tail -n 30 "$dir/make.log" >&2; exit 1; }
    rm -rf "$dir/build"
    printf '%s\n' "$wanted" >"$dir/stamp"
  fi

  source_of c-ares
  ares_version=$src_version
  ares_options="--prefix=/usr --libdir=/usr/lib/$multiarch --disable-shared
    --enable-static --enable-symbol-hiding --disable-tests
    --disable-dependency-tracking $cross_options"
  ares_root=$libs/c-ares/root/usr
  # shellcheck disable=SC2086
  wanted=$(printf '%s\n' "$ares_version" $ares_options "$lib_cflags" "$lib_cppflags" "$lib_ldflags")
  if built_here c-ares "$wanted"; then
    say "reusing c-ares $ares_version in $ares_root"
  else
    say "building c-ares $ares_version (static, 64-bit time_t)"
    dir=$libs/c-ares
    rm -rf "$dir"
    mkdir -p "$dir/build"
    # shellcheck disable=SC2086
    (cd "$dir/build" && "$src/configure" $ares_options CC="${cross_prefix}gcc" \
      CFLAGS="$lib_cflags" CPPFLAGS="$lib_cppflags" LDFLAGS="$lib_ldflags") \
      >"$dir/configure.log" 2>&1 || { tail -n 30 "$dir/configure.log" >&2; exit 1; }
    { make -C "$dir/build" -j "$jobs" &&
      make -C "$dir/build" install DESTDIR="$dir/root"; } >"$dir/make.log" 2>&1 ||
      { tail -n 30 "$dir/make.log" >&2; exit 1; }
    rm -rf "$dir/build"
    printf '%s\n' "$wanted" >"$dir/stamp"
  fi
  # curl's configure is pointed at them with the compiler's flags; the
  # architecture's pkg-config files, if any, would name Debian's.
  own_cppflags="-I$ssl_root/include -I$ares_root/include"
  own_ldflags="-L$ssl_root/lib/$multiarch -L$ares_root/lib/$multiarch"
  export PKG_CONFIG_LIBDIR="$build/no-pkg-config"
fi

# --- libcurl from Debian's curl source package --------------------------------
# Everything the program does not use is left out: other protocols, other
# TLS libraries, compression, HTTP/2 and 3, IDN, PSL, cookies, alt-svc, HSTS,
# netrc, DoH, authentication beyond Basic (a proxy's), and any trust store
# of curl's own (the program always names one). The binary must never read
# a host's openssl.cnf, which may name provider modules of another OpenSSL.
# The list serves the curl of Debian 12 (7.88) and of Debian 13 (8.14):
# configure warns about the options its version does not know, and goes on.
curl_options="--disable-shared --enable-static --disable-dependency-tracking
  --disable-threaded-resolver
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --without-ca-embed --disable-openssl-auto-load-config
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3
  --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ipfs --disable-websockets
  --disable-cookies --disable-alt-svc --disable-hsts --disable-netrc
  --disable-doh --disable-mime --disable-form-api --disable-dateparse
  --disable-headers-api --disable-httpsrr --disable-ech --disable-ssls-export
  --disable-crypto-auth --disable-digest-auth --disable-ntlm --disable-ntlm-wb
  --disable-kerberos-auth --disable-negotiate-auth --disable-bearer-auth
  --disable-aws --disable-tls-srp --disable-sspi --disable-unix-sockets
  --disable-socketpair --disable-bindlocal --disable-progress-meter
  --disable-dnsshuffle --disable-get-easy-options --disable-manual
  --disable-docs --disable-libcurl-option
  --without-gssapi --without-libssh2 --without-libssh --without-wolfssh
  --without-librtmp --without-libidn2 --without-winidn --without-apple-idn
  --without-libpsl --without-libgsasl --without-zlib --without-brotli
  --without-zstd --without-nghttp2 --without-ngtcp2 --without-nghttp3
  --without-openssl-quic --without-quiche --without-msh3 --without-hyper
  --without-libuv --without-zsh-functions-dir --without-fish-functions-dir"
curl_options="--with-openssl --enable-ares $curl_options"
# Debian's own compiler flags for packages (hardening included), but for
# size: -Os, and a section per function so that the link can drop what the
# program never calls. libcurl is not where a run spends its time.
curl_cflags="$(flags CFLAGS | sed 's/-O2/-Os/') -ffunction-sections -fdata-sections"
curl_cppflags="$(flags CPPFLAGS)${time64:+ $time64}${own_cppflags:+ $own_cppflags}"
curl_ldflags="$(flags LDFLAGS)${own_ldflags:+ $own_ldflags}"
if [ "$arch" != "$native" ]; then
  curl_options="$curl_options --build=$build_type --host=$triplet"
fi

cdir=$libs/libcurl
prefix=$cdir/prefix
source_of curl
deb_version=$src_version
# shellcheck disable=SC2086
wanted=$(printf '%s\n' "$deb_version" $curl_options "$curl_cflags" "$curl_cppflags" \
  "$curl_ldflags" "${ssl_version:-}" "${ares_version:-}")
if [ -f "$prefix/lib/libcurl.a" ] && built_here libcurl "$wanted"; then
  say "reusing libcurl $deb_version in $prefix"
else
  say "building libcurl $deb_version (static; HTTP and HTTPS; OpenSSL, c-ares)"
  rm -rf "$cdir"
  mkdir -p "$cdir/build"
  # shellcheck disable=SC2086
  (cd "$cdir/build" && "$src/configure" --prefix="$prefix" $curl_options \
    CC="${cross_prefix}gcc" CFLAGS="$curl_cflags" LDFLAGS="$curl_ldflags" \
    CPPFLAGS="$curl_cppflags -DCURL_PATCHSTAMP=\\\"$deb_version\\\"") \
    >"$cdir/configure.log" 2>&1 || {
    tail -n 30 "$cdir/configure.log" >&2
    exit 1
  }
  make -C "$cdir/build/lib" -j "$jobs" >"$cdir/make.log" 2>&1 || {
    tail -n 30 "$cdir/make.log" >&2
    exit 1
  }
  make -C "$cdir/build/lib" install >>"$cdir/make.log" 2>&1
  make -C "$cdir/build/include" install >>"$cdir/make.log" 2>&1
  printf '%s\n' "$wanted" >"$cdir/stamp"
fi

# --- tavrin -------------------------------------------------------------------
toolchain=
if [ "$arch" != "$native" ]; then
  # Debian's cross compiler, the libraries of the architecture from its
  # multiarch directory, and programs built for it run by the emulator.
  toolchain=$build/toolchain-$arch.cmake
  # Debian 12's qemu-user-static has qemu-aarch64-static and
  # qemu-arm-static; where qemu-user is built static itself, qemu-aarch64
  # will do. The empty-root tests copy it into a root of nothing, so it
  # must be static.
  case $arch in
    armhf) qemu=arm ;;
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
  cat >"$toolchain" <<EOF
# Made by tools/build-portable.sh --arch $arch: cross-compiling for $cpu
# with Debian's cross compiler and multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $multiarch)
# The cross compiler's own directory, then the system's multiarch
# directories (/usr/lib/$multiarch); programs are this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR "$emulator")
EOF
  set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
fi
if [ -n "$own_libs" ]; then
  set -- "$@" -DOPENSSL_ROOT_DIR="$ssl_root" -DOPENSSL_INCLUDE_DIR="$ssl_root/include" \
    -DOPENSSL_SSL_LIBRARY="$ssl_root/lib/$multiarch/libssl.a" \
    -DOPENSSL_CRYPTO_LIBRARY="$ssl_root/lib/$multiarch/libcrypto.a" \
    -DTAVRIN_CARES_LIBRARY="$ares_root/lib/$multiarch/libcares.a"
  if [ "$testing" = ON ]; then
    # googletest from Debian's source of it (/usr/src/googletest, package
    # googletest), for the unit tests: built as they are, with 64-bit time.
    gdir=$libs/googletest
    gtest_version=$(dpkg-query -W -f '${Version}' googletest)
    wanted=$(printf '%s\n' "$gtest_version" "$time64" "$toolchain")
    if built_here googletest "$wanted"; then
      say "reusing googletest in $gdir/prefix"
    else
      say "building googletest $gtest_version (64-bit time_t)"
      rm -rf "$gdir"
      { cmake -S /usr/src/googletest -B "$gdir/build" -DBUILD_GMOCK=OFF \
          ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$time64" \
          -DCMAKE_INSTALL_PREFIX="$gdir/prefix" &&
        cmake --build "$gdir/build" -j "$jobs" &&
        cmake --install "$gdir/build"; } >"$libs/googletest.log" 2>&1 ||
        { tail -n 30 "$libs/googletest.log" >&2; exit 1; }
      rm -rf "$gdir/build"
      printf '%s\n' "$wanted" >"$gdir/stamp"
    fi
    set -- "$@" -DGTest_DIR="$gdir/prefix/lib/cmake/GTest"
  fi
fi
# The packages' architecture names: the .rpm's, and for the .deb of the
# portable file (every architecture's but amd64, whose .deb is the normal
# build's) Debian's.
set -- "$@" -DTAVRIN_RPM_ARCHITECTURE="$rpm_arch"
if [ "$arch" != amd64 ]; then
  set -- "$@" -DTAVRIN_DEB_ARCHITECTURE="$arch"
fi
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
  x86_64:*X86-64 | aarch64:AArch64 | armv7l:ARM) ;;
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
# BUILDINFO and the notices, the tarball, the .rpm and (but for amd64) the
# .deb.
# shellcheck source=tools/portable/package.sh
. "$repo/tools/portable/package.sh"

# --- tests --------------------------------------------------------------------
if [ "$(cache BUILD_TESTING)" = ON ]; then
  if [ "$arch" = "$native" ]; then
    say "unit and end-to-end tests against the static binary"
  else
    say "unit and end-to-end tests against the static binary, under $emulator"
  fi
  (cd "$build" && ctest --output-on-failure -j "$jobs")
  # Cases a test skips pass in ctest's eyes: they are listed, with why.
  grep -hE " \.\.\. skipped ['\"]" "$build/Testing/Temporary/LastTest.log" \
    >"$build/skipped.txt" || true
  if [ -s "$build/skipped.txt" ]; then
    say "end-to-end cases skipped, and why:"
    sed 's/^/   /' "$build/skipped.txt" >&2
  fi
fi
