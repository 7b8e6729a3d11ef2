#!/bin/sh
# Usage: tools/repo/apt.sh [--gpg-key KEY] [--suite SUITE] OUTDIR [FILE.deb...]
#
# Makes an apt repository of Debian packages in OUTDIR/apt (made anew):
#
#   pool/main/t/tavrin/*.deb                     the packages, as they are
#   dists/SUITE/main/binary-ARCH/Packages(.gz)   for amd64, arm64 and armhf
#   dists/SUITE/Release                          the indexes' sizes and hashes
#   dists/SUITE/InRelease, Release.gpg           with --gpg-key: Release signed
#   tavrin-release-key.gpg, .asc                 with --gpg-key: the public key,
#                                                binary (for signed-by) and
#                                                ASCII-armoured
#
# The packages are FILE.deb..., or every .deb in OUTDIR. A package goes
# into the suite of the Debian release its version names: ~deb12 bookworm,
# ~deb13 trixie (as in 1.2.0-1~deb12). One whose version names none goes
# into --suite SUITE (bookworm or trixie), and without --suite that is an
# error. A suite is made for each release that has a package.
#
# KEY is a key of the caller's GnuPG keyring (id, fingerprint or user id).
# Without it the repository is unsigned: apt takes it only with
# [trusted=yes], which is for trying it out, never for a fleet.
#
# Every date is SOURCE_DATE_EPOCH (else the newest package's): made again
# from the same packages, the unsigned files are the same bytes.
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
key=
default_suite=
while [ $# -gt 0 ]; do
  case $1 in
    --gpg-key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --gpg-key=*) key=${1#*=}; shift ;;
    --suite) [ $# -ge 2 ] || usage; default_suite=$2; shift 2 ;;
    --suite=*) default_suite=${1#*=}; shift ;;
    -h | --help) usage ;;
    -*) echo "apt.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
case $default_suite in
  '' | bookworm | trixie) ;;
  *) echo "apt.sh: --suite $default_suite: bookworm or trixie" >&2; exit 2 ;;
esac
out=$1
shift
[ -d "$out" ] || { echo "apt.sh: no directory $out" >&2; exit 2; }
out=$(cd "$out" && pwd)
if [ $# -eq 0 ]; then
  set -- "$out"/*.deb
  [ -f "$1" ] || { echo "apt.sh: no .deb in $out" >&2; exit 1; }
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/install-deps.sh" apt-utils dpkg-dev gzip
[ -z "$key" ] || "$repo/tools/install-deps.sh" gnupg
export LC_ALL=C TZ=UTC

arches="amd64 arm64 armhf"
apt=$out/apt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# --- which package goes where -------------------------------------------------
: >"$work/list"
epoch=${SOURCE_DATE_EPOCH:-0}
for deb in "$@"; do
  [ -f "$deb" ] || { echo "apt.sh: no such file: $deb" >&2; exit 2; }
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  case $version in
    *~deb12*) suite=bookworm ;;
    *~deb13*) suite=trixie ;;
    *)
      suite=$default_suite
      if [ -z "$suite" ]; then
        echo "apt.sh: $(basename "$deb"): its version $version names no Debian" \
          "release (~deb12, ~deb13); say which with --suite" >&2
        exit 2
      fi
      ;;
  esac
  case " $arches " in
    *" $arch "*) ;;
    *) echo "apt.sh: $(basename "$deb"): architecture $arch is none of $arches" >&2; exit 2 ;;
  esac
  name=$(dpkg-deb -f "$deb" Package)_${version#*:}_$arch.deb
  printf '%s %s %s %s\n' "$suite" "$arch" "$name" "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")" >>"$work/list"
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    mtime=$(stat -c %Y "$deb")
    [ "$mtime" -le "$epoch" ] || epoch=$mtime
  fi
done
sort -o "$work/list" "$work/list"
dupes=$(cut -d ' ' -f 3 "$work/list" | uniq -d)
[ -z "$dupes" ] || { echo "apt.sh: the same package twice: $dupes" >&2; exit 2; }
date=$(date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S UTC')

# --- the pool and the indexes ---------------------------------------------------
rm -rf "$apt"
pool=pool/main/t/tavrin
mkdir -p "$apt/$pool"
while read -r suite arch name path; do
  cp "$path" "$apt/$pool/$name"
  touch -d "@$epoch" "$apt/$pool/$name"
done <"$work/list"
suites=$(cut -d ' ' -f 1 "$work/list" | uniq)
for suite in $suites; do
  dist=$apt/dists/$suite
  for arch in $arches; do
    dir=$dist/main/binary-$arch
    mkdir -p "$dir"
    # One stanza per package, in the list's order (sorted by name).
    awk -v s="$suite" -v a="$arch" '$1 == s && $2 == a { print $3 }' "$work/list" |
      while read -r name; do
        (cd "$apt" && apt-ftparchive -q=2 packages "$pool/$name")
      done >"$dir/Packages"
    gzip -9nc "$dir/Packages" >"$dir/Packages.gz"
  done
  (cd "$dist" && apt-ftparchive -q=2 \
    -o APT::FTPArchive::Release::Origin=tavrin \
    -o APT::FTPArchive::Release::Label=tavrin \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Date="$date" \
    -o APT::FTPArchive::Release::Architectures="$arches" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="tavrin for Debian $suite" \
    release .) >"$work/Release"
  mv "$work/Release" "$dist/Release"
done

# --- signatures ---------------------------------------------------------------------
if [ -n "$key" ]; then
  for suite in $suites; do
    dist=$apt/dists/$suite
    gpg --batch --yes --local-user "$key" --clearsign \
      --output "$dist/InRelease" "$dist/Release"
    gpg --batch --yes --local-user "$key" --armor --detach-sign \
      --output "$dist/Release.gpg" "$dist/Release"
  done
  gpg --batch --yes --export "$key" >"$apt/tavrin-release-key.gpg"
  gpg --batch --yes --armor --export "$key" >"$apt/tavrin-release-key.asc"
  [ -s "$apt/tavrin-release-key.gpg" ] ||
    { echo "apt.sh: GnuPG exported no public key for $key" >&2; exit 1; }
fi
for suite in $suites; do
  n=$(awk -v s="$suite" '$1 == s' "$work/list" | wc -l)
  echo "apt.sh: $apt: $suite, $n package(s), $([ -n "$key" ] && echo "signed with $key" || echo unsigned)" >&2
done
