#!/bin/sh
# Usage: tools/release.sh --service-host HOST [--gpg-key KEY] [--sources DIR]
#                         [--allow-behind] OUTDIR
#
# Makes a release of the commit checked out, for the service at HOST
# (host, optionally with :port), into OUTDIR:
#
#   tavrin-VERSION-linux-{x86_64,aarch64,armv7l,armv5tel}.tar.gz
#                                   the portable files (armv5tel: ARMv5TE
#                                   and later, ARMv6 among them; its
#                                   tests run under an emulated ARMv6)
#   tavrin-VERSION-1.{x86_64,aarch64,armv7hl,armv5tel}.rpm   the same, as .rpm
#   tavrin_VERSION-1~deb12_{amd64,arm64,armhf}.deb        the Debian packages
#   tavrin_VERSION-1~deb13_{amd64,arm64,armhf}.deb        for Debian 12 and 13,
#                                   linked with that release's shared libcurl
#                                   and OpenSSL, each built in a new root of
#                                   its release (the ARM ones cross-compiled)
#                                   and shown installing with apt-get in
#                                   another (tools/deb/release-builds.sh)
#   SHA256SUMS                      the SHA-256 of each of them
#   apt/, rpm/                      an apt and an RPM repository of the
#                                   packages (tools/repo/apt.sh, rpm.sh)
#
# and prints a summary of what it made, for which host. With --gpg-key (a
# key of the caller's GnuPG keyring, by id, fingerprint or user id), it
# signs each .rpm (rpmsign) and SHA256SUMS (SHA256SUMS.asc, a detached
# ASCII signature), and exports the key's public part as
# tavrin-release-key.asc.
#
# Before it builds, it compares each library that the portable files will
# build in with the newest version Debian lists for this machine's release,
# security updates included (tools/portable/current.sh: it fetches the
# newest source packages and upgrades this machine's library packages
# that are older). When one is behind, because its source cannot be had,
# it stops, with a line for each naming both versions; with
# --allow-behind it goes on, and every file's BUILDINFO, the summary and
# NOTICE-BEHIND (beside SHA256SUMS) name each library behind and why.
# Once built, the files are checked with tools/rebuild-due.sh: one behind
# then (a Debian update during the builds) stops it the same way.
#
# What it builds is exactly the commit (a clone of it, without the checkout's
# uncommitted changes, which it warns about), with every date taken from
# the commit (SOURCE_DATE_EPOCH) and every build under one fixed path,
# /tmp/tavrin-release, inside a private mount namespace (OUTDIR/build is
# mounted there): run twice for one commit, in other directories and at
# another time, on the same Debian release with the same packages, it
# makes the same bytes (but for the signatures, which carry their time).
# Debian's source packages (curl, and for some architectures more) are
# fetched into OUTDIR/build/sources, or --sources DIR to share them
# between releases. OUTDIR/build keeps the builds, their logs, the link
# maps and the objects (to relink with another C library, see
# THIRD-PARTY-NOTICES); the packages pass lintian and rpmlint
# (tools/packages/lint.sh), checked at the end.
#
# Needs an x86-64 Debian 12 or 13 machine or virtual machine, as root or
# with sudo: it installs what the builds need with apt-get, adds the arm64
# and armhf architectures to dpkg (as tools/portable/build.sh says), makes
# Debian roots with mmdebstrap and mounts file systems to build and install
# in them, which an unprivileged container cannot do; and the archive that
# its apt uses (doc/building.md says how long it takes, and how much it
# downloads and keeps).
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/lib/usage.sh"
host=
key=
shared_sources=
allow_behind=
while [ $# -gt 0 ]; do
  case $1 in
    --service-host) [ $# -ge 2 ] || usage; host=$2; shift 2 ;;
    --service-host=*) host=${1#*=}; shift ;;
    --gpg-key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --gpg-key=*) key=${1#*=}; shift ;;
    --sources) [ $# -ge 2 ] || usage; shared_sources=$2; shift 2 ;;
    --sources=*) shared_sources=${1#*=}; shift ;;
    --allow-behind) allow_behind=allow-behind; shift ;;
    -h | --help) usage ;;
    -*) echo "release: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || [ -z "$host" ]; then usage; fi
case $host in
  */* | *" "* | "")
    echo "release: --service-host $host: a host name, optionally with :port" >&2
    exit 2
    ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "== release: $*" >&2; }
started=$(date +%s)

# --- the commit ----------------------------------------------------------------
commit=$(git -C "$repo" rev-parse HEAD)
if ! git -C "$repo" diff --quiet HEAD; then
  echo "release: WARNING: the checkout has uncommitted changes; the release is" \
    "made of commit $commit without them" >&2
fi
SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
# Nothing of the caller's environment that would show in a file.
umask 022
export TZ=UTC LC_ALL=C.UTF-8
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS MAKEFLAGS

mkdir -p "$1"
out=$(cd "$1" && pwd)
build=$out/build
mkdir -p "$build"
if [ -n "$shared_sources" ]; then
  mkdir -p "$shared_sources"
  shared_sources=$(cd "$shared_sources" && pwd)
fi
version=$(sed -n 's/^project(tavrin VERSION \([^ ]*\) .*/\1/p' "$repo/CMakeLists.txt")
if [ -n "$key" ]; then
  # Before hours of building: the key must be there and able to sign.
  echo test | gpg --batch --local-user "$key" --detach-sign >/dev/null ||
    { echo "release: GnuPG cannot sign with the key $key" >&2; exit 1; }
fi
say "tavrin $version, commit $commit, for the service at $host"
"$repo/tools/install-deps.sh" git util-linux mmdebstrap qemu-user-static

# --- the source, at the fixed path ---------------------------------------------
rm -rf "$build/source"
git clone --quiet --no-checkout "$repo" "$build/source"
git -C "$build/source" cat-file -e "$commit^{commit}" 2>/dev/null ||
  git -C "$build/source" fetch --quiet "$repo" "$commit"
git -C "$build/source" -c advice.detachedHead=false checkout --quiet "$commit"

# The builds, inside a mount namespace of their own in which OUTDIR/build
# (and --sources) is /tmp/tavrin-release (and .../sources): no directory
# name of this machine enters a file. /tmp there is a private, empty one.
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi
# (Mounted first at a point of their own outside /tmp, which is then
# covered; like tools/isolate.sh's, removed afterwards.)
parent=/run
[ -d "$parent" ] && [ -w "$parent" ] || parent=/var/tmp
base=$($sudo mktemp -d "$parent/tavrin-release.XXXXXX")
# shellcheck disable=SC2064 # base is known now
trap "$sudo rmdir '$base/build' '$base/sources' '$base' 2>/dev/null" EXIT INT TERM
$sudo mkdir "$base/build" "$base/sources"
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
$sudo unshare --mount --propagation private sh -c '
  set -eu
  build=$1 base=$2 shared_sources=$3 host=$4
  # (Again: sudo may have left the environment behind.)
  umask 022
  export SOURCE_DATE_EPOCH=$5 TZ=UTC LC_ALL=C.UTF-8
  mount --bind "$build" "$base/build"
  [ -z "$shared_sources" ] || mount --bind "$shared_sources" "$base/sources"
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mkdir /tmp/tavrin-release
  mount --bind "$base/build" /tmp/tavrin-release
  if [ -n "$shared_sources" ]; then
    mkdir -p /tmp/tavrin-release/sources
    mount --bind "$base/sources" /tmp/tavrin-release/sources
  fi
  cd /tmp/tavrin-release
  exec sh source/tools/portable/release-builds.sh "$host" "$6"
' sh "$build" "$base" "$shared_sources" "$host" "$SOURCE_DATE_EPOCH" "$allow_behind" || status=$?
case $status in
  0) ;;
  3)
    echo "release: stopped before building: the libraries above are behind Debian's" \
      "newest. Make the release when their sources can be had, or give --allow-behind to" \
      "make it now with them, named in every file's BUILDINFO and in NOTICE-BEHIND" >&2
    exit 3
    ;;
  *) echo "release: the builds failed (status $status); logs in $build" >&2; exit "$status" ;;
esac

# --- current? ------------------------------------------------------------------
# The files as built, judged as the build machine's cron will judge them.
say "the libraries built in, against the newest Debian lists (tools/rebuild-due.sh)"
due=0
$sudo "$repo/tools/rebuild-due.sh" "$build/out" >"$build/rebuild-due.txt" 2>&1 || due=$?
case $due in
  0) ;;
  1)
    cat "$build/rebuild-due.txt" >&2
    if [ -z "$allow_behind" ]; then
      echo "release: libraries built in are behind Debian's newest (Debian updated them during" \
        "the builds?); make the release again, or give --allow-behind" >&2
      exit 3
    fi
    ;;
  *)
    cat "$build/rebuild-due.txt" >&2
    echo "release: rebuild-due cannot tell whether the files built are current" >&2
    exit 1
    ;;
esac

# --- OUTDIR --------------------------------------------------------------------
files="tavrin-$version-linux-x86_64.tar.gz tavrin-$version-1.x86_64.rpm
  tavrin-$version-linux-aarch64.tar.gz tavrin-$version-1.aarch64.rpm
  tavrin-$version-linux-armv7l.tar.gz tavrin-$version-1.armv7hl.rpm
  tavrin-$version-linux-armv5tel.tar.gz tavrin-$version-1.armv5tel.rpm"
for release in 12 13; do
  for arch in amd64 arm64 armhf; do
    files="$files tavrin_$version-1~deb${release}_$arch.deb"
  done
done
rm -f "$out"/tavrin*.tar.gz "$out"/tavrin*.rpm "$out"/tavrin*.deb "$out"/SHA256SUMS* \
  "$out/tavrin-release-key.asc" "$out/NOTICE-BEHIND"
for f in $files; do
  cp "$build/out/$f" "$out/$f"
done
# behind_lines INDENT: the libraries behind when the builds began, and why.
behind_lines() {
  awk -F '\t' -v indent="$1" '{ printf "%s%s: built %s, Debian lists %s: %s\n", indent, $1, $2, $3, $4 }' \
    "$build/behind.tsv"
}
if [ "$due" -eq 1 ]; then
  # (Only with --allow-behind.)
  {
    echo "tavrin $version, commit $commit: made with --allow-behind. These libraries"
    echo "built into its files are older than the newest versions Debian lists, for"
    echo "the reasons given; tools/rebuild-due.sh reports them until a release"
    echo "without them is published."
    echo
    echo "Behind when the builds began (tools/portable/current.sh), and why:"
    if [ -s "$build/behind.tsv" ]; then
      behind_lines "  "
    else
      echo "  none: Debian released the newer versions during the builds"
    fi
    echo
    echo "The files that carry them (tools/rebuild-due.sh, the day of the release):"
    grep -v '^rebuild-due: ' "$build/rebuild-due.txt" | sed 's/^/  /'
  } >"$out/NOTICE-BEHIND"
fi
if [ -n "$key" ]; then
  say "signing the .rpm packages and SHA256SUMS with $key"
  "$repo/tools/install-deps.sh" rpm gnupg
  for f in "$out"/*.rpm; do
    rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" \
      "$f" </dev/null >/dev/null
  done
fi
# shellcheck disable=SC2046,SC2086 # the names, one word each
(cd "$out" && sha256sum $(printf '%s\n' $files | LC_ALL=C sort)) >"$out/SHA256SUMS"
if [ -n "$key" ]; then
  gpg --batch --yes --local-user "$key" --armor --detach-sign \
    --output "$out/SHA256SUMS.asc" "$out/SHA256SUMS"
  gpg --batch --armor --export "$key" >"$out/tavrin-release-key.asc"
fi

# --- the repositories ------------------------------------------------------------
# A .deb whose version names no Debian release is for this machine's.
say "the apt and RPM repositories"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -n "$key" ]; then
  "$repo/tools/repo/apt.sh" --gpg-key "$key" --suite "$codename" "$out"
  "$repo/tools/repo/rpm.sh" --gpg-key "$key" "$out"
else
  "$repo/tools/repo/apt.sh" --suite "$codename" "$out"
  "$repo/tools/repo/rpm.sh" "$out"
fi

# --- the summary ---------------------------------------------------------------
took=$(($(date +%s) - started))
{
  echo "tavrin $version for the service at $host"
  echo "commit $commit ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%MZ)), made in $((took / 60)) min $((took % 60)) s"
  echo
  for f in $files; do
    case $f in
      *x86_64* | *amd64*) what="x86-64" ;;
      *aarch64* | *arm64*) what="64-bit ARM" ;;
      *armv5tel*) what="32-bit ARM (ARMv5TE and later: ARMv6 too), soft float" ;;
      *) what="32-bit ARM (ARMv7, hard float)" ;;
    esac
    case $f in
      *~deb1[0-9]_*.deb)
        release=${f#*~deb}
        what="$what, Debian ${release%%_*}'s shared libraries"
        ;;
      *) what="$what, static" ;;
    esac
    printf '  %-40s %9s bytes  %s\n' "$f" "$(stat -c %s "$out/$f")" "$what"
  done
  echo
  echo "  SHA256SUMS$([ -z "$key" ] || echo ", SHA256SUMS.asc and tavrin-release-key.asc; the .rpm packages signed with $key")"
  echo "  apt/ ($(cd "$out/apt/dists" && echo *)) and rpm/: the repositories, $([ -n "$key" ] && echo "signed with $key" || echo "unsigned (for trying only)")"
  echo "  lintian and rpmlint: clean (overrides and their reasons: packaging/)"
  if [ -f "$out/NOTICE-BEHIND" ]; then
    echo "  BEHIND: libraries built in that are older than Debian's newest (--allow-behind;"
    echo "    NOTICE-BEHIND and each file's BUILDINFO name them too):"
    behind_lines "    "
    grep -v '^rebuild-due: ' "$build/rebuild-due.txt" | sed 's/^/    /'
  else
    echo "  built-in libraries: the newest Debian lists, security updates included (tools/rebuild-due.sh)"
  fi
} | tee "$build/summary.txt"
