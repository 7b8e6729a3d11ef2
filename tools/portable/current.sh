#!/bin/sh
# Usage: tools/portable/current.sh --sources DIR ARCH...
#
# Before the portable files for the Debian architectures ARCH are built
# (tools/release.sh runs it first): whether each library they will build in
# is the newest version that Debian lists for this machine's release, its
# security updates included, as tools/rebuild-due.sh will judge them.
#
#  - The source packages built here (curl and openssl, and c-ares where
#    Debian's armhf or armel one has a 32-bit time_t): the newest version the
#    archive lists is fetched into the sources directory DIR
#    (tools/portable/sources.sh), in place of an older one fetched there
#    before. When its files cannot be downloaded, the newest that can be is
#    fetched, and that library is behind.
#  - Debian's library packages of this machine that the link takes (the C
#    library, the C++ runtime, c-ares, zlib, zstd, the JSON library, for
#    each architecture and for the cross compilers): apt's package lists
#    are refreshed, and an installed package older than the version apt
#    offers is upgraded (apt-get install --only-upgrade). One that stays
#    older is behind, and so is a cross compiler's own copy of the C
#    library or C++ runtime built from an older source than the newest of
#    the architecture's own package of it (tools/lib/cross-package.sh).
#
# Prints a line for each library that is behind, tab-separated:
#
#   LIBRARY  VERSION-BUILT  NEWEST-LISTED  WHY
#
# and nothing when all are current; exits 0 either way (non-zero when it
# cannot find out). Needs root.
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
sources=
while [ $# -gt 0 ]; do
  case $1 in
    --sources) [ $# -ge 2 ] || usage; sources=$2; shift 2 ;;
    -h | --help | -*) usage ;;
    *) break ;;
  esac
done
if [ -z "$sources" ] || [ $# -eq 0 ]; then usage; fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$sources"
sources=$(cd "$sources" && pwd)
export LC_ALL=C
say() { echo "== current: $*" >&2; }

# --- the source packages ------------------------------------------------------
# shellcheck source=tools/portable/sources.sh
. "$repo/tools/portable/sources.sh"
# shellcheck source=tools/lib/cross-package.sh
. "$repo/tools/lib/cross-package.sh"
pkgs="curl openssl"
for arch in "$@"; do
  # (As tools/portable/build.sh decides it.)
  case $arch in
    armhf | armel)
      case " $pkgs $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) " in
        *" c-ares "* | *" -D_TIME_BITS=64 "*) ;;
        *) pkgs="$pkgs c-ares" ;;
      esac
      ;;
  esac
done
for pkg in $pkgs; do
  prepare_apt
  newest=$(newest_source "$pkg")
  [ -n "$newest" ] || { echo "current: Debian's archive lists no $pkg source package" >&2; exit 1; }
  have=$(fetched_version "$pkg")
  if [ "$have" != "$newest" ]; then
    [ -z "$have" ] || say "$pkg: $have was fetched before; Debian lists $newest"
    rm -rf "${sources:?}/$pkg/source"
    fetch_source "$pkg"
    have=$(fetched_version "$pkg")
  fi
  if [ "$have" != "$newest" ]; then
    printf '%s\t%s\t%s\t%s\n' "$pkg" "$have" "$newest" \
      "the files of that source package could not be downloaded (sources/$pkg/source.log)"
  fi
done

# --- Debian's library packages of this machine -----------------------------------
# Those whose files a portable file takes in (packaging/notices.sh names
# them the same way), as installed here, by name and architecture.
libraries() {
  dpkg-query -W -f '${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' |
    awk '$1 == "ii" { print $2, $3 }' |
    grep -E '^(libc6-dev|libc6-dev-[a-z0-9]+-cross|libc-ares-dev|zlib1g-dev|libzstd-dev|nlohmann-json3-dev|lib(stdc\+\+|gcc)-[0-9]+-dev(-[a-z0-9]+-cross)?):[a-z0-9]+ ' || true
}
# older: the lines "PACKAGE:ARCH INSTALLED CANDIDATE" of those older than
# the version apt offers.
older() {
  libraries | while read -r pkg installed; do
    candidate=$(apt-cache policy "$pkg" | sed -n 's/^  Candidate: //p')
    case $candidate in "" | "(none)") continue ;; esac
    if dpkg --compare-versions "$installed" lt "$candidate"; then
      echo "$pkg $installed $candidate"
    fi
  done
}
"$repo/tools/install-deps.sh" dpkg-dev
say "refreshing apt's package lists"
apt-get -q -o DPkg::Lock::Timeout=600 update >/dev/null
stale=$(older)
if [ -n "$stale" ]; then
  say "upgrading this machine's library packages that are older than Debian's:" \
    "$(echo "$stale" | awk '{ printf "%s %s -> %s; ", $1, $2, $3 }')"
  # shellcheck disable=SC2046 # one word a package
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 \
    install --only-upgrade $(echo "$stale" | cut -d ' ' -f 1) >&2 || true
  older | while read -r pkg installed candidate; do
    printf '%s\t%s\t%s\t%s\n' "$pkg" "$installed" "$candidate" \
      "this machine has $installed installed, and apt-get could not upgrade it"
  done
fi
# The cross compilers' own copies of the C library and C++ runtime, against
# the newest of the architecture's own package of their source: no upgrade
# brings them its security updates.
libraries | while read -r pkg installed; do
  native=$(native_of "$pkg")
  [ -n "$native" ] || continue
  newest=$(apt-cache madison "$native" | awk -F ' [|] ' '{ print $2 }' | sort -V | tail -n 1)
  built=$(source_version "$installed")
  if [ -n "$newest" ] && dpkg --compare-versions "$built" lt "$newest"; then
    printf '%s\t%s\t%s\t%s\n' "${pkg%%:*}" "$installed" "$newest" \
      "the cross compiler's own copy, built from the source of $native at $built; Debian's updates of $native do not reach it"
  fi
done
