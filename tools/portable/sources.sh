# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: Debian's source packages of the
# libraries built into the portable file, fetched from the Debian archive
# apt already uses, through a private source list and package lists in the
# sources directory (apt's configuration and state stay as they are), and
# unpacked there once: SOURCES/PKG/download holds what apt fetched,
# SOURCES/PKG/source the unpacked tree, with Debian's patches. Builds happen
# outside the tree.
#
# Uses: sources (the sources directory), repo and say() of
# tools/portable/build.sh. Defines source_of PKG, which sets src and src_version.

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

# newest_source PKG: the newest version of Debian's source package PKG that
# the archive lists (its security updates included).
newest_source() {
  apt_private apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru | head -n 1
}

# fetched_version PKG: the version of PKG fetched into SOURCES/PKG, or
# nothing.
fetched_version() {
  set -- "$sources/$1/download/${1}_"*.dsc
  [ -f "$1" ] || return 0
  sed -n 's/^Version: //p' "$1"
}

# fetch_source PKG: the newest version of Debian's source package PKG that
# can be downloaded, into SOURCES/PKG/download. apt checks the files
# against the archive's signed index. Should the newest version's files be
# missing from the mirror, the newest one that can be had is built, and
# that is said loudly: it may lack fixes. SOURCES/PKG/listed keeps the
# newest version the archive listed then (BUILDINFO names one behind it).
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
  echo "$newest" >"$sources/$pkg/listed"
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
  # shellcheck disable=SC2034 # read by whoever called source_of
  src=$sources/$1/source
  # shellcheck disable=SC2034 # read by whoever called source_of
  src_version=$(fetched_version "$1")
}
