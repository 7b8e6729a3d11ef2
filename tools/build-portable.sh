#!/bin/sh
# Usage: tools/build-portable.sh BUILD_DIR [CMAKE_ARGS...]
#
# Builds the portable flavour of tavrin: BUILD_DIR/tavrin, one statically
# linked executable (no program interpreter, no shared library) that runs on
# any Linux of the same processor family, and the release tarball
# BUILD_DIR/tavrin-<version>-linux-<arch>.tar.gz.
#
# It links a libcurl built here from Debian's own curl source package (the
# version Debian maintains, with its patches), configured for HTTP and HTTPS
# only, with OpenSSL and the c-ares resolver, and the static OpenSSL, c-ares,
# C++ runtime and C library of this machine. CMAKE_ARGS go to CMake, e.g.
# -DSERVICE_HOST=api.example.com or -DCMAKE_BUILD_TYPE=Release; with
# -DBUILD_TESTING=ON the unit and end-to-end tests run against the result.
#
# Run again with the same BUILD_DIR, it reuses the curl it fetched and
# built; remove BUILD_DIR/libcurl to fetch and build the latest curl again.
# Installs what it needs with apt-get (tools/install-deps.sh).
set -eu

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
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
# (zlib1g-dev and libzstd-dev: Debian 13's static libcrypto links them.)
deps="cmake g++ make pkg-config libssl-dev libc-ares-dev nlohmann-json3-dev
  zlib1g-dev libzstd-dev dpkg-dev patch xz-utils autoconf automake libtool
  binutils util-linux"
if [ "$testing" = ON ]; then
  deps="$deps libgtest-dev python3 openssl ca-certificates"
fi
# shellcheck disable=SC2086
"$repo/tools/install-deps.sh" $deps

# --- libcurl from Debian's curl source package --------------------------------
# Everything the program does not use is left out: other protocols, other
# TLS libraries, compression, HTTP/2 and 3, IDN, PSL, cookies, alt-svc, HSTS,
# netrc, DoH, authentication beyond Basic (a proxy's), and any trust store
# of curl's own (the program always names one). The binary must never read
# a host's openssl.cnf, which may name provider modules of another OpenSSL.
# The list serves the curl of Debian 12 (7.88) and of Debian 13 (8.14):
# configure warns about the options its version does not know, and goes on.
curl_options="--disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --enable-ares --disable-threaded-resolver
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
# Debian's own compiler flags for packages (hardening included), but for
# size: -Os, and a section per function so that the link can drop what the
# program never calls. libcurl is not where a run spends its time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
curl_cflags="$(dpkg-buildflags --get CFLAGS | sed 's/-O2/-Os/') -ffunction-sections -fdata-sections"
curl_cppflags=$(dpkg-buildflags --get CPPFLAGS)
curl_ldflags=$(dpkg-buildflags --get LDFLAGS)

cdir=$build/libcurl
prefix=$cdir/prefix
# shellcheck disable=SC2086
wanted=$(printf '%s\n' $curl_options "$curl_cflags" "$curl_cppflags" "$curl_ldflags")
mkdir -p "$cdir"

fetch_curl_source() {
  say "fetching Debian's curl source package"
  rm -rf "$cdir/apt" "$cdir/download"
  mkdir -p "$cdir/apt/sources.list.d" "$cdir/apt/lists/partial" "$cdir/download"
  # The deb-src twins of the system's own Debian archive entries, in a
  # private list read with a private lists directory: apt's configuration
  # and state stay as they are. Third-party repositories serve no sources
  # and are left out.
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d \
    lists Dir::State::Lists/d)"
  set --
  [ -r "${list:-/etc/apt/sources.list}" ] && set -- "${list:-/etc/apt/sources.list}"
  for f in "${parts:-/etc/apt/sources.list.d/}"*.list "${parts:-/etc/apt/sources.list.d/}"*.sources; do
    [ -r "$f" ] && set -- "$@" "$f"
  done
  if [ $# -eq 0 ] || ! awk -v lists="${lists:-/var/lib/apt/lists/}" \
    -f "$repo/tools/portable/deb-src.awk" "$@" \
    >"$cdir/apt/sources.list.d/debian-src.sources"; then
    echo "build-portable: no Debian archive among apt's sources (${list:-} ${parts:-})" >&2
    exit 1
  fi
  set -- -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$cdir/apt/sources.list.d" \
    -o Dir::State::Lists="$cdir/apt/lists" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o Acquire::Languages=none -q
  # apt downloads as its own user where it can; the download directory must
  # be that user's, and reachable.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$cdir/download"
    if ! runuser -u _apt -- test -w "$cdir/download" 2>/dev/null; then
      set -- "$@" -o APT::Sandbox::User=root
    fi
  fi
  apt-get "$@" update >"$cdir/apt/update.log"
  # apt checks the files against the archive's signed index. Should the
  # newest version's files be missing from the mirror, the newest one that
  # can be had is built, and that is said loudly: it may lack fixes.
  log=$cdir/apt/source.log
  : >"$log"
  versions=$(apt-cache "$@" showsrc curl | sed -n 's/^Version: //p' | sort -Vru)
  newest=$(echo "$versions" | head -n 1)
  for version in $versions; do
    rm -rf "$cdir/download/"*
    if (cd "$cdir/download" && apt-get "$@" source --download-only "curl=$version") \
      >>"$log" 2>&1; then
      if [ "$version" != "$newest" ]; then
        echo "build-portable: WARNING: the archive lists curl $newest, but its" \
          "files could not be downloaded (see $log); building $version, the" \
          "newest that could: it may lack fixes that $newest has" >&2
      fi
      return 0
    fi
  done
  echo "build-portable: no version of Debian's curl source package could be" \
    "downloaded:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

extract_curl_source() {
  dsc=$1
  say "unpacking $(basename "$dsc")"
  rm -rf "$cdir/source"
  # apt has checked every file of the package against the archive's signed
  # index already; dpkg-source would only warn that it has no key.
  dpkg-source --no-check -x "$dsc" "$cdir/source" >"$cdir/unpack.log"
  # Debian's libcurl4-openssl-dev is built without the last two patches of
  # the series, which make the GnuTLS and NSS flavours.
  for p in 99_nss.patch 90_gnutls.patch; do
    if grep -qx "$p" "$cdir/source/debian/patches/series"; then
      patch -R -p1 -s -d "$cdir/source" <"$cdir/source/debian/patches/$p"
    fi
  done
  # As Debian's build does: the patches change configure.ac and Makefile.am.
  (cd "$cdir/source" && autoreconf -fi) >>"$cdir/unpack.log" 2>&1
  touch "$cdir/source/.tavrin-unpacked"
}

build_curl() {
  say "building libcurl $deb_version (static; HTTP and HTTPS; OpenSSL, c-ares)"
  rm -rf "$cdir/build" "$prefix" "$cdir/stamp"
  mkdir -p "$cdir/build"
  # shellcheck disable=SC2086
  (cd "$cdir/build" && "$cdir/source/configure" --prefix="$prefix" $curl_options \
    CFLAGS="$curl_cflags" LDFLAGS="$curl_ldflags" \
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
}

dsc=$(ls "$cdir"/download/curl_*.dsc 2>/dev/null | tail -n 1 || true)
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$cdir/stamp" ] &&
  [ "$(cat "$cdir/stamp")" = "$wanted" ] && [ -n "$dsc" ]; then
  deb_version=$(sed -n 's/^Version: //p' "$dsc")
  say "reusing libcurl $deb_version in $prefix"
else
  if [ -z "$dsc" ]; then
    fetch_curl_source
    dsc=$(ls "$cdir"/download/curl_*.dsc | tail -n 1)
  fi
  deb_version=$(sed -n 's/^Version: //p' "$dsc")
  [ -f "$cdir/source/.tavrin-unpacked" ] || extract_curl_source "$dsc"
  build_curl
fi

# --- tavrin -------------------------------------------------------------------
say "configuring and building tavrin in $build"
cmake -S "$repo" -B "$build" -DBUILD_TESTING=OFF "$@" \
  -DTAVRIN_PORTABLE=ON -DTAVRIN_CURL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"

binary=$build/tavrin
if readelf -lW "$binary" | grep -q 'INTERP'; then
  echo "build-portable: $binary has a program interpreter: it is not static" >&2
  exit 1
fi
if readelf -dW "$binary" | grep -q '(NEEDED)'; then
  echo "build-portable: $binary needs shared libraries:" >&2
  readelf -dW "$binary" | grep '(NEEDED)' >&2
  exit 1
fi

# --- the release tarball ------------------------------------------------------
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
arch=$(gcc -dumpmachine | cut -d- -f1)
name=tavrin-$version-linux-$arch
stage=$build/release/$name
rm -rf "$build/release"
mkdir -p "$stage/bash-completion"
strip -o "$stage/tavrin" "$binary"
size=$(stat -c %s "$stage/tavrin")
# A release binary is meant to stay within 8 MiB. OpenSSL grows with its
# versions (Debian 13's also links zlib and zstd); say so when it is over.
if [ "$size" -gt $((8 * 1024 * 1024)) ]; then
  echo "build-portable: WARNING: the stripped binary has $size bytes, more than 8 MiB" >&2
fi
cp "$repo/doc/tavrin.1" "$repo/doc/tavrin.ini.example" "$repo/README.md" "$stage/"
cp "$repo/packaging/bash-completion/tavrin" "$stage/bash-completion/tavrin"

# The Debian package a file of this machine comes from, and its version.
package_of() {
  pkg=$(dpkg-query -S "$(readlink -f "$1")" 2>/dev/null | head -n 1 | cut -d: -f1)
  if [ -n "$pkg" ]; then
    echo "$(dpkg-query -W -f '${Version}' "$pkg")  (Debian package $pkg)"
  else
    echo "unknown ($1 belongs to no package)"
  fi
}
cxx=$(cache CMAKE_CXX_COMPILER)
macro() { printf '#include <%s>\n%s\n' "$1" "$2" | cpp -P -I"$prefix/include" - | tail -n 1; }
revision=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ "$revision" != unknown ] && ! git -C "$repo" diff --quiet HEAD 2>/dev/null; then
  revision="$revision, with uncommitted changes"
fi
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)}
os=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")
{
  echo "tavrin $version for Linux $arch: one statically linked executable"
  echo "source:     $revision"
  echo "service:    $(cache SERVICE_HOST)"
  echo "built:      $(date -u +%Y-%m-%dT%H:%MZ) on $os"
  echo
  echo "Built in; rebuild (tools/build-portable.sh) when one of these has a security release:"
  echo "curl       $deb_version  (Debian source package curl, libcurl $(macro curl/curlver.h LIBCURL_VERSION | tr -d '"'))"
  echo "           protocols: $(sh "$cdir/build/curl-config" --protocols | tr '\n' ' ')"
  echo "           features:  $(sh "$cdir/build/curl-config" --features | tr '\n' ' ')"
  echo "OpenSSL    $(package_of "$(cache OPENSSL_SSL_LIBRARY)"), $(macro openssl/opensslv.h OPENSSL_VERSION_TEXT | tr -d '"')"
  echo "c-ares     $(package_of "$(cache TAVRIN_CARES_LIBRARY)")"
  echo "glibc      $(package_of "$("$cxx" -print-file-name=libc.a)")"
  echo "libstdc++  $(package_of "$("$cxx" -print-file-name=libstdc++.a)")"
  echo "compiler   $("$cxx" --version | head -n 1 | sed "s/^[^ ]*/$(basename "$(readlink -f "$cxx")")/")"
} >"$stage/BUILDINFO"
tarball=$build/$name.tar.gz
(cd "$build/release" && tar --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$epoch" -cf - "$name") | gzip -9n >"$tarball"
say "built $binary and $tarball (stripped binary: $size bytes)"

# --- tests --------------------------------------------------------------------
if [ "$(cache BUILD_TESTING)" = ON ]; then
  say "unit and end-to-end tests against the static binary"
  (cd "$build" && ctest --output-on-failure -j "$jobs")
fi
