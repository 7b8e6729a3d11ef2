#!/bin/sh
# Usage: packaging/notices.sh [--libs DIR --sources DIR] [--buildinfo]
#                             BUILD_DIR OUT_DIR
#
# Finds out what the program BUILD_DIR/tavrin is made of, from the
# linker's map of it (BUILD_DIR/tavrin.map): every archive and object
# file the link took something from, and the JSON library's headers
# compiled in. Each is traced to where it came from: a Debian package of
# this machine (dpkg -S), or a library that tools/portable/build.sh built
# under --libs DIR from a Debian source package unpacked under --sources
# DIR. From that it writes into OUT_DIR:
#
#   THIRD-PARTY-NOTICES  each component built in, with its version, its
#                        license, and its copyright notices and license
#                        text as Debian's copyright file of it gives them
#                        (with the full text of every license that file
#                        refers to in /usr/share/common-licenses); for a
#                        statically linked C library, how to relink
#   copyright            Debian's machine-readable copyright file for
#                        /usr/share/doc/tavrin/copyright
#   license              the SPDX expression of what the program carries
#                        (the .rpm's License tag)
#   components           one line a component: KEY, VERSION, ORIGIN
#                        (tab-separated), for BUILDINFO
#   behind               one line a component older than the newest version
#                        Debian listed when it was built: KEY, VERSION,
#                        NEWEST, WHY (tab-separated; empty when none is),
#                        for BUILDINFO
#   linked               the shared libraries the program loads, one line
#                        each with the Debian package and version that
#                        provides it here (empty for a static program)
#   BUILDINFO            with --buildinfo (the normal build, linked with
#                        Debian's shared libraries; tools/portable/build.sh
#                        writes the portable file's own): the version, the
#                        commit, the service host built in, the libraries
#                        linked against and built in, with their versions
#
# Fails, naming it, on a file of the link that it cannot trace, or that
# belongs to a component it does not know the license of.
set -eu

usage() { echo "usage: $0 [--libs DIR --sources DIR] [--buildinfo] BUILD_DIR OUT_DIR" >&2; exit 2; }
libs=
sources=
buildinfo=
while [ $# -gt 0 ]; do
  case $1 in
    --buildinfo) buildinfo=1; shift ;;
    --libs) [ $# -ge 2 ] || usage; libs=$2; shift 2 ;;
    --sources) [ $# -ge 2 ] || usage; sources=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
map=$build/tavrin.map
[ -f "$map" ] || { echo "notices: no link map $map (CMake links tavrin with -Map)" >&2; exit 1; }
[ -z "$libs" ] || libs=$(cd "$libs" && pwd)
[ -z "$sources" ] || sources=$(cd "$sources" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# --- what the link took ------------------------------------------------------
# The archives of which a member was taken, the object files loaded, and
# the shared libraries named; canonical paths, the project's own left out.
awk '
  /^Archive member included/ { members = 1; next }
  /^(Discarded input sections|Allocating common symbols|Memory Configuration)/ { members = 0 }
  members && /^[^ \t(]+\(/ { sub(/\(.*/, ""); print "static " $0 }
  /^LOAD / && $2 ~ /\.o$/ { print "static " $2 }
  /^LOAD / && $2 ~ /\.so(\.[0-9]+)*$/ { print "shared " $2 }
' "$map" | while read -r how path; do
  # (Relative to the build directory, where the link ran.)
  echo "$how $(cd "$build" && readlink -f "$path")"
done | sort -u >"$work/inputs"
# The JSON library is headers only: compiled in, never linked.
json_header=$(readlink -f "$(cache nlohmann_json_DIR)/../../../include/nlohmann/json.hpp" 2>/dev/null || true)
[ -f "$json_header" ] || json_header=/usr/include/nlohmann/json.hpp
echo "static $json_header" >>"$work/inputs"

# --- where each came from ------------------------------------------------------
# component_of BINARY_PACKAGE|SOURCE_PACKAGE: the component's key.
component_of() {
  case $1 in
    curl | libcurl*) echo curl ;;
    openssl | libssl*) echo openssl ;;
    c-ares | libc-ares*) echo c-ares ;;
    glibc | libc6* | libc-dev*) echo glibc ;;
    gcc-* | libstdc++* | libgcc*) echo gcc ;;
    zlib | zlib1g*) echo zlib ;;
    libzstd*) echo zstd ;;
    nlohmann-json*) echo nlohmann-json ;;
    *) echo unknown ;;
  esac
}
# The component's name in the notices, and its license as SPDX names it.
title_of() {
  case $1 in
    curl) echo "libcurl (curl)" ;;
    openssl) echo "OpenSSL" ;;
    c-ares) echo "c-ares" ;;
    glibc) echo "GNU C Library (glibc)" ;;
    gcc) echo "GCC runtime libraries (libstdc++, libgcc)" ;;
    zlib) echo "zlib" ;;
    zstd) echo "Zstandard (libzstd)" ;;
    nlohmann-json) echo "JSON for Modern C++ (nlohmann/json)" ;;
  esac
}
license_of() {
  case $1 in
    curl) echo "curl" ;;
    openssl) echo "Apache-2.0" ;;
    c-ares | nlohmann-json) echo "MIT" ;;
    glibc) echo "LGPL-2.1-or-later" ;;
    gcc) echo "GPL-3.0-or-later WITH GCC-exception-3.1" ;;
    zlib) echo "Zlib" ;;
    zstd) echo "BSD-3-Clause" ;;
  esac
}

: >"$work/origins"
: >"$out/linked"
cross_multiarch=
if [ -n "$(cache TAVRIN_DEB_HOST_ARCH)" ]; then
  cross_multiarch=$(dpkg-architecture -a"$(cache TAVRIN_DEB_HOST_ARCH)" -qDEB_HOST_MULTIARCH)
fi
while read -r how path; do
  dir=
  if [ -n "$libs" ]; then
    case $path in "$libs"/*/*) dir=${path#"$libs"/} dir=${dir%%/*} ;; esac
  fi
  if [ -z "$dir" ] || [ "$dir" = CMakeFiles ]; then
    # The project's own objects (the libraries directory may be the build
    # directory).
    case $path in "$build"/*) continue ;; esac
  fi
  if [ -n "$dir" ] && [ "$dir" != CMakeFiles ]; then
    # Built by tools/portable/build.sh: LIBS/NAME/..., from Debian's source
    # package NAME (libcurl: curl), unpacked in SOURCES/NAME.
    pkg=$dir
    [ "$dir" != libcurl ] || pkg=curl
    dsc=$(find "$sources/$pkg/download" -maxdepth 1 -name "${pkg}_*.dsc" 2>/dev/null | head -n 1)
    if [ -z "$dsc" ] || [ ! -f "$sources/$pkg/source/debian/copyright" ]; then
      echo "notices: $path was built here, but no source package $pkg is unpacked in ${sources:-(no --sources)}" >&2
      exit 1
    fi
    version=$(sed -n 's/^Version: //p' "$dsc")
    printf '%s\t%s\t%s\t%s\t%s\n' "$(component_of "$pkg")" "$version" \
      "Debian source package $pkg, built here" "$sources/$pkg/source/debian/copyright" \
      "$how" >>"$work/origins"
    continue
  fi
  # A cross-compiled program is linked with the cross compiler's own copy
  # of the C library (/usr/TRIPLET/lib, package libc6-ARCH-cross), but
  # loads the architecture's from its multiarch directory (libc6:ARCH),
  # which Debian's updates reach: that one is named.
  if [ "$how" = shared ] && [ -n "$cross_multiarch" ]; then
    for dir in "/lib/$cross_multiarch" "/usr/lib/$cross_multiarch"; do
      case $path in "$dir"/*) break ;; esac
      if [ -e "$dir/$(basename "$path")" ]; then
        path=$(readlink -f "$dir/$(basename "$path")")
        break
      fi
    done
  fi
  # (dpkg may know a file of /usr/lib by its /lib name: merged /usr.)
  owner=
  for known in "$path" "${path#/usr}"; do
    [ -n "$owner" ] || owner=$(dpkg-query -S "$known" 2>/dev/null | sed -n '1s/: .*//p')
  done
  if [ -z "$owner" ]; then
    echo "notices: $path, which the link took, belongs to no Debian package" >&2
    exit 1
  fi
  owner=${owner%%,*}
  name=${owner%%:*}
  case $owner in
    *:*) arch=${owner#*:} ;;
    *) arch=$(dpkg-query -W -f '${Architecture}' "$name") ;;
  esac
  version=$(dpkg-query -W -f '${Version}' "$name:$arch")
  if [ "$how" = shared ]; then
    # (A linker script such as libc.so names the shared objects it stands for.)
    [ "$(head -c 4 "$path")" = "$(printf '\177ELF')" ] || continue
    printf '%-20s %s  (Debian package %s:%s)\n' "$(basename "$path")" "$version" "$name" "$arch" >>"$out/linked"
    continue
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$(component_of "$name")" "$version" \
    "Debian package $name:$arch" "/usr/share/doc/$name/copyright" "$how" >>"$work/origins"
  if [ ! -f "/usr/share/doc/$name/copyright" ]; then
    echo "notices: $path comes from the Debian package $name:$arch, which has no /usr/share/doc/$name/copyright" >&2
    exit 1
  fi
done <"$work/inputs"
sort -u "$work/origins" -o "$work/origins"
unknown=$(awk -F '\t' '$1 == "unknown" { print $3 }' "$work/origins")
if [ -n "$unknown" ]; then
  echo "notices: the program carries code of packages whose license is not known here:" >&2
  echo "$unknown" >&2
  exit 1
fi

# One line a component and where it came from, in the order of this list.
: >"$out/components"
for key in curl openssl c-ares zlib zstd nlohmann-json gcc glibc; do
  awk -F '\t' -v key="$key" '$1 == key { printf "%s\t%s\t%s\n", $1, $2, $3 }' \
    "$work/origins" | sort -u >>"$out/components"
done
keys=$(cut -f 1 "$out/components" | uniq)

# What is behind the newest version Debian listed: for a Debian package,
# the version apt offered here (for a cross compiler's own copy of the C
# library or C++ runtime, the newest of the architecture's own package of
# its source: tools/lib/cross-package.sh); for a source package built
# here, the one the archive listed when its source was fetched
# (tools/portable/sources.sh).
# shellcheck source=tools/lib/cross-package.sh
. "$repo/tools/lib/cross-package.sh"
tab=$(printf '\t')
: >"$out/behind"
while IFS="$tab" read -r key pkg_version origin; do
  compared=
  case $origin in
    "Debian source package "*)
      pkg=${origin#Debian source package }
      newest=$(cat "${sources:-/nonexistent}/${pkg%%,*}/listed" 2>/dev/null || true)
      why="the files of that source package could not be downloaded"
      ;;
    *)
      pkg=${origin#Debian package }
      native=$(native_of "$pkg")
      if [ -n "$native" ]; then
        newest=$(apt-cache madison "$native" 2>/dev/null | awk -F ' [|] ' '{ print $2 }' |
          sort -V | tail -n 1)
        compared=$(source_version "$pkg_version")
        why="the cross compiler's own copy, built from the source of $native at $compared; Debian's updates of $native do not reach it"
      else
        newest=$(apt-cache policy "$pkg" 2>/dev/null | sed -n 's/^  Candidate: //p')
        why="the build machine had $pkg_version of $pkg installed"
      fi
      ;;
  esac
  case $newest in "" | "(none)") continue ;; esac
  if dpkg --compare-versions "${compared:-$pkg_version}" lt "$newest"; then
    printf '%s\t%s\t%s\t%s\n' "$key" "$pkg_version" "$newest" "$why" >>"$out/behind"
  fi
done <"$out/components"
license="MIT"
for key in $keys; do
  case " AND $license AND " in
    *" AND $(license_of "$key") AND "*) ;;
    *) license="$license AND $(license_of "$key")" ;;
  esac
done
echo "$license" >"$out/license"

# --- THIRD-PARTY-NOTICES -------------------------------------------------------
version=$(cache CMAKE_PROJECT_VERSION)
glibc_static=
grep -q '/libc\.a$' "$work/inputs" && glibc_static=1
rule() { printf '%s\n' "==============================================================================="; }
{
  echo "tavrin $version: third-party notices"
  echo
  echo "The program tavrin is under the MIT license (LICENSE). This file of it"
  echo "also carries code of the following components, each under its own"
  echo "license; the list was made from the linker's record of the very build"
  echo "it ships with. For each, the notices below are the copyright file of"
  echo "the Debian package (or source package) it was built from, as Debian"
  echo "gives it; the texts of the licenses those files refer to in"
  echo "/usr/share/common-licenses follow at the end."
  echo
  for key in $keys; do
    printf '  %-44s %s\n' "$(title_of "$key")" "$(license_of "$key")"
    awk -F '\t' -v key="$key" '$1 == key { printf "      %s (%s)\n", $2, $3 }' "$out/components"
  done
  echo
  echo "SPDX expression of the whole: $license"
  if [ -n "$glibc_static" ]; then
    echo
    rule
    echo "Relinking with another GNU C Library"
    rule
    echo
    cat <<'EOF_RELINK'
The GNU C Library is linked into this file statically. The GNU Lesser
General Public License lets you link the program with a modified C
library of your own; this is how. The program's complete source is the
tavrin project at the commit that BUILDINFO names (source:), under the
MIT license; on Debian, its tools/portable/build.sh builds this file from
it with the same libraries (BUILDINFO lists their Debian versions, and
the service host to pass):

  tools/portable/build.sh [--arch ARCH] BUILD_DIR -DCMAKE_BUILD_TYPE=Release \
    -DSERVICE_HOST=HOST

That leaves every object file of the link in place: the program's in
BUILD_DIR (libtavrin_core.a, CMakeFiles/tavrin.dir/), the libraries built
from Debian's source packages in BUILD_DIR too (libcurl/, and where they
were built here openssl/ and c-ares/), the others in Debian's packages;
and the command that links them in BUILD_DIR/CMakeFiles/tavrin.dir/link.txt. To
link your own C library instead of Debian's, build and install it into a
directory, say /opt/glibc (its lib/ then holds libc.a, crt1.o, crti.o and
crtn.o), and run that command again with the directory searched first:

  cd BUILD_DIR
  sh -c "$(cat CMakeFiles/tavrin.dir/link.txt) -B/opt/glibc/lib -L/opt/glibc/lib"

BUILD_DIR/tavrin is then linked with your C library: the linker's map,
BUILD_DIR/tavrin.map, names the libc.a and crt1.o it took. (Run without
the two options, the command makes the very same file again.) The source
of the GNU C Library built in is Debian's source package of the version
named above (glibc; cross-toolchain-base for a cross-compiled file), in
Debian's archive.
EOF_RELINK
  fi
  for key in $keys; do
    echo
    rule
    echo "$(title_of "$key")  --  $(license_of "$key")"
    awk -F '\t' -v key="$key" '$1 == key { printf "%s (%s)\n", $2, $3 }' "$out/components"
    rule
    # (A file of the same text as one shown already is left out: the
    # packages of one source package often have the same one.)
    awk -F '\t' -v key="$key" '$1 == key { print $4 }' "$work/origins" | sort -u |
      while read -r file; do
        sum=$(cksum <"$file")
        ! grep -qxF "$sum" "$work/shown" 2>/dev/null || continue
        echo "$sum" >>"$work/shown"
        echo
        echo "--- $(echo "$file" | sed "s|^${sources:-/nonexistent}/||; s|/source/debian/copyright\$| (Debian source package): debian/copyright|")"
        echo
        cat "$file"
      done
  done
  refs=$(awk -F '\t' '{ print $4 }' "$work/origins" | sort -u | xargs cat |
    grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' | sort -u)
  for ref in $refs; do
    [ -f "$ref" ] || continue
    echo
    rule
    echo "$ref"
    rule
    echo
    cat "$ref"
  done
} >"$out/THIRD-PARTY-NOTICES"

# --- Debian's copyright file ---------------------------------------------------
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: tavrin"
  echo "Upstream-Contact: $(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' "$repo/packaging/cpack.cmake")"
  echo "Source: $(cache AUTHOR_URL)"
  echo "License: $(echo "$license" | sed 's/ AND / and /g; s/ WITH / with /g')"
  echo "Comment: /usr/bin/tavrin also carries code of the following components,"
  echo " each under its own license (Debian versions of what it was built from):"
  for key in $keys; do
    echo " $(title_of "$key"), $(license_of "$key"):"
    awk -F '\t' -v key="$key" '$1 == key { printf "   %s (%s)\n", $2, $3 }' "$out/components"
  done
  echo " Their copyright notices and license texts, as Debian's copyright files"
  echo " of those packages give them, are in"
  echo " /usr/share/doc/tavrin/THIRD-PARTY-NOTICES."
  echo
  echo "Files: *"
  echo "Copyright: 2026 The tavrin developers"
  echo "License: MIT"
  echo
  for spdx in $(echo "$license" | sed 's/ AND /\n/g' | sed 's/ /_/g'); do
    spdx=$(echo "$spdx" | tr _ ' ')
    echo "License: $spdx"
    case $spdx in
      MIT) sed -n '/^Permission/,$p' "$repo/LICENSE" | sed 's/^$/./; s/^/ /' ;;
      Apache-2.0) echo " On Debian systems, the full text of the Apache License 2.0 is in"
                  echo " /usr/share/common-licenses/Apache-2.0." ;;
      LGPL-2.1-or-later) echo " On Debian systems, the full text of the GNU Lesser General Public"
                         echo " License version 2.1 is in /usr/share/common-licenses/LGPL-2.1." ;;
      "GPL-3.0-or-later WITH GCC-exception-3.1")
        echo " On Debian systems, the full text of the GNU General Public License"
        echo " version 3 is in /usr/share/common-licenses/GPL-3; the GCC Runtime"
        echo " Library Exception is in /usr/share/doc/tavrin/THIRD-PARTY-NOTICES." ;;
      *) echo " The text is in /usr/share/doc/tavrin/THIRD-PARTY-NOTICES, with the"
         echo " component's notices." ;;
    esac
    echo
  done
} | sed '$ { /^$/d; }' >"$out/copyright"

# --- BUILDINFO of the normal build ---------------------------------------------
[ -n "$buildinfo" ] || exit 0
revision=$(sh "$repo/packaging/revision.sh" "$repo")
# Without git's history (a tree unpacked from an archive) neither the
# commit nor its date is known, and BUILDINFO says so.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)}
if [ -n "$epoch" ]; then
  source_date="$(date -u -d "@$epoch" +%Y-%m-%dT%H:%MZ) (the source's)"
else
  source_date=unknown
fi
cxx=$(cache CMAKE_CXX_COMPILER)
# (A compiler named by a toolchain file is not in the cache.)
[ -n "$cxx" ] || cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
  "$build"/CMakeFiles/[0-9]*/CMakeCXXCompiler.cmake | head -n 1)
# The architecture built for: a cross-compiled build's
# (cmake/debian-cross.cmake), else this machine's.
deb_arch=$(cache TAVRIN_DEB_HOST_ARCH)
cross=$deb_arch
[ -n "$deb_arch" ] || deb_arch=$(dpkg --print-architecture)
os=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")
{
  echo "tavrin $version for Debian $deb_arch, linked with Debian's shared libraries"
  echo "package:    tavrin $(cache TAVRIN_DEB_VERSION) ($deb_arch), for $os and that release only"
  echo "source:     $revision"
  echo "service:    $(cache SERVICE_HOST)"
  echo "date:       $source_date"
  echo "built on:   $os${cross:+, cross-compiled on $(dpkg --print-architecture)}"
  echo
  echo "Linked against; Debian's security updates of these reach the program:"
  sed 's/^/  /' "$out/linked"
  echo
  echo "Built in; rebuild when one of these has a security release:"
  while IFS="$(printf '\t')" read -r key pkg_version origin; do
    printf '  %-20s %s  (%s)\n' "$key" "$pkg_version" "$origin"
  done <"$out/components"
  echo "compiler:   $("$cxx" --version | head -n 1)"
  sh "$repo/packaging/behind.sh" "$out/behind"
} >"$out/BUILDINFO"
