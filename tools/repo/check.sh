#!/bin/sh
# Usage: tools/repo/check.sh WORK-DIR FILE.deb [FILE.rpm...]
#
# Shows that the repositories the release command makes (tools/repo/apt.sh,
# tools/repo/rpm.sh) and the Ansible playbook (examples/ansible/) work,
# with FILE.deb (the amd64 package of a build for the stand-in service)
# and the .rpm packages, and a throwaway key made in a GnuPG home of its
# own under WORK-DIR (the caller's keyring is never used):
#
#  1. the repositories, made twice without a key: the same bytes; made
#     with the key: the same files and the signatures beside them;
#  2. a scratch Debian root of this machine's release (mmdebstrap
#     --variant=minbase, with what tavrin and Ansible need on a host:
#     FILE.deb's dependencies, python3, python3-apt, sudo; no Debian
#     sources left in it), made once a run in WORK-DIR/root, and removed
#     at the end when every check passed (kept for a look otherwise);
#  3. in tools/isolate.sh's namespaces (a private /tmp, loopback only),
#     with the stand-in service running and its CA added to the root's
#     trust store as a private CA is (update-ca-certificates):
#     tools/repo/checks/apt.sh, dnf.sh and ansible.sh.
#
# A tool that this Debian release lacks skips its part, with a line saying
# so. Exits 1 when a check fails. Needs root and the network (mmdebstrap
# fetches the root's packages from the Debian archive apt uses).
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
[ $# -ge 2 ] || usage
[ "$(id -u)" -eq 0 ] || { echo "repo-check: run as root (mmdebstrap, chroot)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
deb=$2
shift 2
for f in "$deb" "$@"; do
  [ -f "$f" ] || { echo "repo-check: no such file: $f" >&2; exit 2; }
done
# (Each stage says when it starts, in seconds since the check did.)
started=$(date +%s)
say() { echo "== repo-check: $(($(date +%s) - started)) s: $*" >&2; }
export REPO_CHECK_STARTED="$started"

"$repo/tools/install-deps.sh" mmdebstrap apt-utils createrepo-c gnupg rpm \
  ansible python3 openssl dpkg-dev util-linux
"$repo/tools/install-deps.sh" --optional dnf
export LC_ALL=C.UTF-8 TZ=UTC
umask 022
# The repositories' dates, as the release command sets them: the commit's.
SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

. "$repo/tools/lib/checks.sh"
# remove_root: nothing mounted below the scratch root (a run stopped
# half-way leaves no mounts: they live in isolate.sh's namespace), then it
# is removed.
# shellcheck source=tools/lib/debian-root.sh
. "$repo/tools/lib/debian-root.sh"

# --- the throwaway key --------------------------------------------------------------
GNUPGHOME=$work/gnupg
export GNUPGHOME
cleanup() {
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
rm -rf "$GNUPGHOME"
mkdir -m 0700 "$GNUPGHOME"
say "a throwaway release key in $GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key \
  'tavrin test release key (throwaway) <release@tavrin.invalid>' rsa3072 sign never 2>/dev/null
key=$(gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

# --- the packages: the new one, a previous one, the .rpm signed --------------------
packages=$work/packages
rm -rf "$packages"
mkdir -p "$packages/prev"
version=$(dpkg-deb -f "$deb" Version)
# The previous version: the same files, repacked as a version just below.
prev=$version~prev
dpkg-deb -R "$deb" "$packages/prev"
sed -i "s/^Version: .*/Version: $prev/" "$packages/prev/DEBIAN/control"
dpkg-deb --root-owner-group -b "$packages/prev" "$packages/tavrin_${prev}_amd64.deb" >/dev/null
rm -rf "$packages/prev"
cp "$deb" "$packages/"
debs="$packages/$(basename "$deb") $packages/tavrin_${prev}_amd64.deb"
rpms=
for f in "$@"; do
  cp "$f" "$packages/"
  rpms="$rpms $packages/$(basename "$f")"
done
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# --- 1. the repositories ----------------------------------------------------------
say "the repositories: twice without a key, once with it"
# shellcheck disable=SC2086 # one word a file
if [ -n "$rpms" ]; then
  status=0
  "$repo/tools/repo/rpm.sh" --gpg-key "$key" "$work" $rpms 2>"$scratch/unsigned" || status=$?
  if [ "$status" -eq 1 ] && grep -q "not signed with $key:" "$scratch/unsigned"; then
    ok "rpm.sh with a key refuses .rpm packages that are not signed"
  else
    fail "rpm.sh with a key took unsigned .rpm packages (status $status)" "$scratch/unsigned"
  fi
  rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" $rpms \
    </dev/null >"$scratch/rpmsign" 2>&1 || { fail "rpmsign" "$scratch/rpmsign"; exit 1; }
fi
for run in unsigned-1 unsigned-2 signed; do
  rm -rf "${work:?}/$run"
  mkdir -p "$work/$run"
  with=
  [ "$run" != signed ] || with="--gpg-key $key"
  # shellcheck disable=SC2086
  "$repo/tools/repo/apt.sh" $with --suite "$codename" "$work/$run" $debs 2>"$scratch/made" ||
    { fail "apt.sh, $run" "$scratch/made"; exit 1; }
  # shellcheck disable=SC2086
  [ -z "$rpms" ] || "$repo/tools/repo/rpm.sh" $with "$work/$run" $rpms 2>"$scratch/made" ||
    { fail "rpm.sh, $run" "$scratch/made"; exit 1; }
  # The second one from packages with other dates, a second later at least.
  # shellcheck disable=SC2086
  [ "$run" != unsigned-1 ] || { sleep 1; touch $debs $rpms; }
done
if diff -r "$work/unsigned-1" "$work/unsigned-2" >"$scratch/diff" 2>&1; then
  ok "made twice without a key, the repositories are the same bytes"
else
  fail "made twice without a key, the repositories differ" "$scratch/diff"
fi
if diff -r -x InRelease -x Release.gpg -x 'tavrin-release-key.*' -x repomd.xml.asc \
  "$work/unsigned-1" "$work/signed" >"$scratch/diff" 2>&1; then
  ok "made with a key, the repositories hold the same files, and the signatures and key"
else
  fail "the signed repositories differ from the unsigned ones" "$scratch/diff"
fi
suites=$(ls "$work/signed/apt/dists")
[ "$(echo "$suites" | wc -w)" -eq 1 ] ||
  { fail "one suite in the apt repository, not: $suites"; exit 1; }

# --- 2. the scratch root ------------------------------------------------------------
root=$work/root
[ ! -e "$root" ] || remove_root "$root" || exit 1
# This machine's Debian archive entries (tools/portable/deb-src.awk finds
# them), as the root's sources while it is made.
set --
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -r "$f" ] && set -- "$@" "$f"
done
awk -v lists=/var/lib/apt/lists/ -f "$repo/tools/portable/deb-src.awk" "$@" |
  sed 's/^Types: deb-src$/Types: deb/' >"$work/debian.sources"
# What the package needs (first of each choice), and what Ansible needs.
needs=$(dpkg-deb -f "$deb" Pre-Depends Depends Recommends |
  sed 's/^[A-Za-z-]*: //' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' |
  grep . | sort -u | paste -sd, -)
say "a scratch Debian $codename root (mmdebstrap minbase, with $needs,python3,python3-apt,sudo)"
begun=$(date +%s)
# The packages it downloads are kept in WORK-DIR/debs for the next run; dpkg
# does not wait for the disk (the root is thrown away) and leaves out the
# documentation while the root is made (not later: its settings go).
mkdir -p "$work/debs"
# shellcheck disable=SC2016 # $1 is the root, for mmdebstrap's hooks
if ! mmdebstrap --quiet --variant=minbase \
  --include="$needs,python3,python3-apt,sudo,ca-certificates" \
  --dpkgopt=force-unsafe-io --dpkgopt=path-exclude=/usr/share/doc/* \
  --dpkgopt=path-exclude=/usr/share/man/* --dpkgopt=path-exclude=/usr/share/locale/* \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in '$work/debs' /var/cache/apt/archives" \
  --customize-hook="sync-out /var/cache/apt/archives '$work/debs'" \
  --customize-hook='rm -f "$1/etc/apt/sources.list" "$1"/etc/apt/sources.list.d/* "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
  "$codename" "$root" "$work/debian.sources" >"$work/mmdebstrap.log" 2>&1; then
  fail "mmdebstrap $codename" "$work/mmdebstrap.log"
  exit 1
fi
ok "a scratch Debian $codename root in $(($(date +%s) - begun)) s, $(du -sm "$root" | cut -f1) MB"

# --- 3. the checks, isolated --------------------------------------------------------
rm -f "$work/counts"
status=0
(cd "$repo" && tools/isolate.sh sh tools/repo/checks/isolated.sh "$work" "$version" "$prev") || status=$?
# (The isolated checks leave their counts in WORK-DIR/counts.)
if [ -f "$work/counts" ]; then
  read -r inner_passed inner_failed <"$work/counts"
  passed=$((passed + inner_passed))
  failed=$((failed + inner_failed))
fi
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
if [ "$failed" -eq 0 ]; then
  remove_root "$root" || exit 1
else
  say "the scratch root is kept for a look: $root"
fi
say "done"
echo "repo-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
