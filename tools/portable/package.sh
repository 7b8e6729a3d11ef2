# Sourced by tools/portable/build.sh once the program is built and checked:
# the release files of the portable file, all made from what the project's
# install rules install, so each holds the same files:
#
#   BUILD_DIR/package-data/  BUILDINFO (the version, the commit, the service
#                            host, every library built in with its Debian
#                            version) and what packaging/notices.sh makes of
#                            the link map: THIRD-PARTY-NOTICES, Debian's
#                            copyright file, the SPDX license expression
#   the tarball              tavrin-<version>-linux-<cpu>.tar.gz
#   the .rpm                 tavrin-<version>-1.<rpm arch>.rpm
#
# Every date in them is SOURCE_DATE_EPOCH, else the commit's: made again
# from the same source and libraries, in another directory or at another
# time, they are the same bytes.
#
# Uses tools/portable/build.sh's variables: repo, build, libs, sources, arch,
# native, cpu, native_cpu, rpm_arch, cross_prefix, prefix, cdir,
# deb_version, own_libs, ssl_version, ares_version, ssl_root, time64, and
# openssl_groups() of tools/portable/openssl.sh.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the variables are tools/portable/build.sh's

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
name=tavrin-$version-linux-$cpu
# The files' dates: the source's, or without git's history (a tree unpacked
# from an archive) the time of the build, which BUILDINFO then says.
source_date="(the source's)"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)}
if [ -z "$epoch" ]; then
  epoch=$(date +%s)
  source_date="(the build's; the source's is not known)"
fi

# --- what the program carries: notices, copyright, license -------------------
data=$build/package-data
rm -rf "$data"
sh "$repo/packaging/notices.sh" --libs "$libs" --sources "$sources" "$build" "$data"

# --- BUILDINFO -----------------------------------------------------------------
# The Debian package a file of this machine comes from, and its version,
# asked of the package of that very architecture.
package_of() {
  owner=$(dpkg-query -S "$(readlink -f "$1")" 2>/dev/null | head -n 1 | sed 's/: .*//')
  if [ -z "$owner" ]; then
    echo "unknown ($1 belongs to no package)"
    return
  fi
  pkg=${owner%%:*}
  case $owner in
    *:*) pkg_arch=${owner#*:} ;;
    # Not a multiarch package: one architecture only is installed.
    *) pkg_arch=$(dpkg-query -W -f '${Architecture}' "$pkg") ;;
  esac
  echo "$(dpkg-query -W -f '${Version}' "$pkg:$pkg_arch")  (Debian package $pkg:$pkg_arch)"
}
# (A compiler named by a toolchain file is not in the cache.)
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
  "$build"/CMakeFiles/[0-9]*/CMakeCXXCompiler.cmake | head -n 1)
macro() {
  printf '#include <%s>\n%s\n' "$1" "$2" |
    "$cxx" -E -P -x c++ -I"$prefix/include" ${ssl_root:+-I"$ssl_root/include"} - | tail -n 1
}
revision=$(sh "$repo/packaging/revision.sh" "$repo")
os=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")
if [ "$arch" = "$native" ]; then
  how="compiled on $native_cpu"
  kind="native compiler"
else
  how="cross-compiled on $native_cpu"
  kind="cross compiler for $cpu on $native_cpu"
fi
{
  echo "tavrin $version for Linux $cpu: one statically linked executable"
  echo "arch:       $cpu (Debian $arch), $how"
  echo "source:     $revision"
  echo "service:    $(cache SERVICE_HOST)"
  echo "date:       $(date -u -d "@$epoch" +%Y-%m-%dT%H:%MZ) $source_date"
  echo "built on:   $os"
  if [ -n "$time64" ]; then
    echo "time:       $(head -n 1 "$build/time64.txt")"
  fi
  echo
  echo "Built in; rebuild (tools/portable/build.sh) when one of these has a security release:"
  echo "curl       $deb_version  (Debian source package curl, libcurl $(macro curl/curlver.h LIBCURL_VERSION | tr -d '"'))"
  echo "           protocols: $(sh "$cdir/build/curl-config" --protocols | paste -sd " " -)"
  echo "           features:  $(sh "$cdir/build/curl-config" --features | paste -sd " " -)"
  echo "OpenSSL    $ssl_version  (Debian source package openssl, built here${time64:+ with a 64-bit time_t}), $(macro openssl/opensslv.h OPENSSL_VERSION_TEXT | tr -d '"')"
  echo "           for a TLS 1.2 and 1.3 client; its options (tools/portable/openssl.sh says more):"
  openssl_groups | fold -s -w 66 | sed 's/ *$//; s/^/           /; /: /!s/^/  /'
  if [ -n "$own_libs" ]; then
    here="built here with a 64-bit time_t"
    echo "c-ares     $ares_version  (Debian source package c-ares, $here)"
  else
    echo "c-ares     $(package_of "$(cache TAVRIN_CARES_LIBRARY)")"
  fi
  # What else the link took (Debian 13's libcrypto takes zlib and zstd).
  awk -F '\t' '$1 == "zlib" || $1 == "zstd" { printf "%-10s %s  (%s)\n", $1, $2, $3 }' \
    "$data/components"
  echo "glibc      $(package_of "$("$cxx" -print-file-name=libc.a)")"
  echo "libstdc++  $(package_of "$("$cxx" -print-file-name=libstdc++.a)")"
  awk -F '\t' '$1 == "nlohmann-json" { printf "json       %s  (%s, headers)\n", $2, $3 }' \
    "$data/components"
  echo "compiler   $("$cxx" --version | head -n 1 | sed "s/^[^ ]*/$(basename "$(readlink -f "$cxx")")/")"
  echo "           $kind, $(package_of "$(readlink -f "$cxx")" | sed 's/  (\(.*\))$/ (\1)/')"
  sh "$repo/packaging/behind.sh" "$data/behind"
  echo
  echo "Licenses:  $(cat "$data/license") (THIRD-PARTY-NOTICES)"
} >"$data/BUILDINFO"

# --- the release tarball -------------------------------------------------------
# The programs, their manual pages and bash completions, tavrin-queue's
# systemd units, and the whole documentation directory (README, LICENSE, CHANGELOG.md, the example
# tavrin.ini, the monitoring systems' examples), with BUILDINFO and
# THIRD-PARTY-NOTICES.
rm -rf "$build/release"
installed=$build/release/installed
stage=$build/release/$name
mkdir -p "$stage/bash-completion"
DESTDIR=$installed cmake --install "$build" --prefix /usr --strip >/dev/null
# Into the tarball's own layout; whatever else an install rule adds under
# the documentation directory comes along as it is.
for program in tavrin tavrin-queue; do
  mv "$installed/usr/bin/$program" "$stage/$program"
  mv "$installed/usr/share/man/man1/$program.1" "$stage/$program.1"
  mv "$installed/usr/share/bash-completion/completions/$program" \
    "$stage/bash-completion/$program"
done
# tavrin-queue's timer and service, and the spool directory's mode, which
# the tarball's README tells how to install.
mkdir "$stage/systemd"
mv "$installed"/usr/lib/systemd/system/tavrin-queue@.* "$stage/systemd/"
cp -R "$installed/usr/share/doc/tavrin/." "$stage/"
rm -rf "$installed/usr/share/doc/tavrin"
left=$(find "$installed" ! -type d)
if [ -n "$left" ]; then
  echo "build-portable: the install rules install files that the tarball has" \
    "no place for:" >&2
  echo "$left" >&2
  exit 1
fi
rm -rf "$installed"
cp "$data/BUILDINFO" "$data/THIRD-PARTY-NOTICES" "$stage/"
# The monitoring systems' examples, every file, the scripts executable.
for f in $(cd "$repo/examples" && find . -type f | sed 's|^\./||'); do
  if [ ! -f "$stage/examples/$f" ] ||
    { [ -x "$repo/examples/$f" ] && [ ! -x "$stage/examples/$f" ]; }; then
    echo "build-portable: the tarball lacks examples/$f or its execute bit" >&2
    exit 1
  fi
done
size=$(stat -c %s "$stage/tavrin")
# A release binary is meant to stay within 8 MiB. OpenSSL grows with its
# versions (Debian 13's also links zlib and zstd); say so when it is over.
if [ "$size" -gt $((8 * 1024 * 1024)) ]; then
  echo "build-portable: WARNING: the stripped binary has $size bytes, more than 8 MiB" >&2
fi
# Names sorted, owner root, every date the source's, no file writable by
# group or others whatever the umask was; gzip stores no name or date.
tarball=$build/$name.tar.gz
(cd "$build/release" && tar --sort=name --owner=0 --group=0 --numeric-owner \
  --mode=go-w --mtime="@$epoch" --format=gnu -cf - "$name") | gzip -9n >"$tarball"

# --- the .rpm ------------------------------------------------------------------
# By CPack from the same install rules (packaging/cpack.cmake), which add
# what BUILD_DIR/package-data holds.
# make_package RPM FILE: FILE (a name CPack gives) into BUILD_DIR.
make_package() {
  rm -rf "$build/release-$1"
  (cd "$build" && SOURCE_DATE_EPOCH=$epoch cpack -G "$1" -B "$build/release-$1") \
    >"$build/release/cpack-$1.log" 2>&1 || {
    tail -n 30 "$build/release/cpack-$1.log" >&2
    exit 1
  }
  mv "$build/release-$1/$2" "$build/$2"
  rm -rf "$build/release-$1"
}
rpm=$build/tavrin-$version-1.$rpm_arch.rpm
make_package RPM "$(basename "$rpm")"
made="$binary, $tarball and $rpm"
say "built $made (stripped binary: $size bytes)"
