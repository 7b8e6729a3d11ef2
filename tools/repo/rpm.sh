#!/bin/sh
# Usage: tools/repo/rpm.sh [--gpg-key KEY] OUTDIR [FILE.rpm...]
#
# Makes an RPM repository in OUTDIR/rpm (made anew): the packages
# (FILE.rpm..., or every .rpm in OUTDIR) with the metadata that
# createrepo_c makes of them in repodata/, for dnf, yum and zypper. One
# repository serves every processor: dnf takes the packages of its own.
#
# With --gpg-key KEY (a key of the caller's GnuPG keyring), every package
# must be signed with it already (tools/release.sh signs them),
# repodata/repomd.xml is signed (repomd.xml.asc, for repo_gpgcheck) and the
# key's public part is written beside the packages as
# tavrin-release-key.asc (for gpgkey). Without it the repository is
# unsigned: dnf takes it only with gpgcheck=0 and repo_gpgcheck=0, which is
# for trying it out, never for a fleet.
#
# Every date is SOURCE_DATE_EPOCH (else the newest package's): made again
# from the same packages, the unsigned files are the same bytes.
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
key=
while [ $# -gt 0 ]; do
  case $1 in
    --gpg-key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --gpg-key=*) key=${1#*=}; shift ;;
    -h | --help) usage ;;
    -*) echo "rpm.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
out=$1
shift
[ -d "$out" ] || { echo "rpm.sh: no directory $out" >&2; exit 2; }
out=$(cd "$out" && pwd)
if [ $# -eq 0 ]; then
  set -- "$out"/*.rpm
  [ -f "$1" ] || { echo "rpm.sh: no .rpm in $out" >&2; exit 1; }
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/install-deps.sh" createrepo-c rpm
[ -z "$key" ] || "$repo/tools/install-deps.sh" gnupg
export LC_ALL=C TZ=UTC

epoch=${SOURCE_DATE_EPOCH:-0}
unsigned=
if [ -n "$key" ]; then
  # The key ids of the key and its subkeys (a v4 key's id: the end of its
  # fingerprint).
  ids=$(gpg --batch --with-colons --list-keys "$key" 2>/dev/null |
    awk -F: '$1 == "fpr" { printf " %s", tolower(substr($10, length($10) - 15)) }')
  [ -n "$ids" ] || { echo "rpm.sh: GnuPG has no key $key" >&2; exit 1; }
fi
for f in "$@"; do
  [ -f "$f" ] || { echo "rpm.sh: no such file: $f" >&2; exit 2; }
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    mtime=$(stat -c %Y "$f")
    [ "$mtime" -le "$epoch" ] || epoch=$mtime
  fi
  if [ -n "$key" ]; then
    # "RSA/SHA256, <date>, Key ID <id>", or (none).
    signer=$(rpm -qp --nosignature --qf '%{RSAHEADER:pgpsig}\n%{DSAHEADER:pgpsig}\n' "$f" 2>/dev/null |
      sed -n 's/.*Key ID \([0-9a-f]*\)$/\1/p' | head -n 1)
    case " $ids " in
      *" ${signer:-none} "*) ;;
      *) unsigned="$unsigned $(basename "$f")" ;;
    esac
  fi
done
if [ -n "$unsigned" ]; then
  echo "rpm.sh: not signed with $key:$unsigned; with gpgcheck on, dnf would refuse" \
    "them (sign them first: rpmsign --addsign)" >&2
  exit 1
fi

dir=$out/rpm
rm -rf "$dir"
mkdir -p "$dir"
for f in "$@"; do
  cp "$f" "$dir/"
  # primary.xml records each file's modification time.
  touch -d "@$epoch" "$dir/$(basename "$f")"
done
# No sqlite databases (they hold the time they were made; dnf does without),
# the repository's dates the epoch, one worker for one order; the metadata
# gzipped on every build machine (createrepo_c 1.x, Debian 13's, would pick
# zstd), which every dnf and yum reads.
(cd "$dir" && find . -maxdepth 1 -name '*.rpm' | sed 's|^\./||' | sort) >"$dir/.pkglist"
createrepo_c --quiet --no-database --workers 1 --general-compress-type gz \
  --pkglist "$dir/.pkglist" \
  --revision "$epoch" --set-timestamp-to-revision "$dir" >/dev/null
rm -f "$dir/.pkglist"

if [ -n "$key" ]; then
  gpg --batch --yes --local-user "$key" --armor --detach-sign \
    --output "$dir/repodata/repomd.xml.asc" "$dir/repodata/repomd.xml"
  gpg --batch --yes --armor --export "$key" >"$dir/tavrin-release-key.asc"
  [ -s "$dir/tavrin-release-key.asc" ] ||
    { echo "rpm.sh: GnuPG exported no public key for $key" >&2; exit 1; }
fi
echo "rpm.sh: $dir: $# package(s), $([ -n "$key" ] && echo "signed with $key" || echo unsigned)" >&2
