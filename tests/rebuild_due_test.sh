#!/bin/sh
# Usage: tests/rebuild_due_test.sh [FILE...]   (as root)
#
# tools/rebuild-due.sh against releases made here of small files that hold
# nothing but a BUILDINFO: a tarball in the portable file's form, a .deb
# in the amd64 package's form and one in a cross-compiled package's, and
# an .rpm. The versions "available" are those this machine's apt knows
# (its lists are refreshed as rebuild-due does, when more than a day old;
# nothing else goes over the network):
#
#  1. a tarball whose glibc (a Debian package) and curl (a Debian source
#     package built here) are older than any Debian has, and a
#     cross-built .deb whose cross compiler's glibc is built from such a
#     glibc source: three lines, exit 1;
#  2. the four files at exactly the versions that run called available:
#     all current, exit 0;
#  3. a .deb without BUILDINFO, and one that names no Debian release it was
#     built on: cannot tell, exit 2;
#  4. with FILEs, the release files that the test command built (one of
#     each kind the release makes, tarballs, .rpm and .deb packages,
#     cross-built ones included): a release of them is answered, every
#     file read, exit 0 or 1 (their libraries may be behind, if this
#     machine's packages are), never 2.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "rebuild-due-test: SKIP: needs root" >&2
  exit 77
fi
"$repo/tools/install-deps.sh" dpkg-dev rpm rpm2cpio cpio
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
arch=$(dpkg --print-architecture)

. "$repo/tools/lib/checks.sh"

# portable_buildinfo GLIBC CURL: a BUILDINFO in the portable file's form.
portable_buildinfo() {
  cat <<EOF
tavrin 9.9.9 for Linux x86_64: one statically linked executable
arch:       x86_64 (Debian amd64), compiled on x86_64
source:     0123456789abcdef0123456789abcdef01234567
service:    api.example.com
date:       2026-12-17T15:39Z (the source's)
built on:   Debian GNU/Linux (test) ($codename)

Built in; rebuild (tools/portable/build.sh) when one of these has a security release:
curl       $2  (Debian source package curl, libcurl 7.88.1)
           protocols: HTTP HTTPS
glibc      $1  (Debian package libc6-dev:$arch)
compiler   x86_64-linux-gnu-g++-12 (Debian 12.2.0-14+deb12u1) 12.2.0
           native compiler, 12.2.0-14+deb12u1 (Debian package g++-12:$arch)

Licenses:  MIT (THIRD-PARTY-NOTICES)
EOF
}
# deb_buildinfo GLIBC [CROSS-ARCH]: one in the amd64 .deb's form, or with
# CROSS-ARCH in the form of one cross-compiled for it, whose C library is
# the cross compiler's copy, built from the glibc source at GLIBC.
deb_buildinfo() {
  glibc_origin="$1  (Debian package libc6-dev:$arch)"
  [ -z "${2:-}" ] || glibc_origin="${1}cross1  (Debian package libc6-dev-$2-cross:all)"
  cat <<EOF
tavrin 9.9.9 for Debian ${2:-$arch}, linked with Debian's shared libraries
source:     0123456789abcdef0123456789abcdef01234567
service:    api.example.com
date:       2026-12-17T17:51Z (the source's)
built on:   Debian GNU/Linux (test) ($codename)${2:+, cross-compiled on $arch}

Linked against; Debian's security updates of these reach the program:
  libc.so.6            0.1-1  (Debian package libc6:$arch)

Built in; rebuild when one of these has a security release:
  glibc                $glibc_origin
compiler:   c++ (Debian 12.2.0-14+deb12u1) 12.2.0
EOF
}
# make_tarball DIR BUILDINFO-FILE; make_deb DIR BUILDINFO-FILE|- [ARCH];
# make_rpm DIR BUILDINFO-FILE: a release file holding it, as the real ones
# do.
make_tarball() {
  mkdir -p "$scratch/tar/tavrin-9.9.9-linux-x86_64"
  cp "$2" "$scratch/tar/tavrin-9.9.9-linux-x86_64/BUILDINFO"
  tar -C "$scratch/tar" -czf "$1/tavrin-9.9.9-linux-x86_64.tar.gz" tavrin-9.9.9-linux-x86_64
  rm -rf "$scratch/tar"
}
make_deb() {
  mkdir -p "$scratch/deb/DEBIAN" "$scratch/deb/usr/share/doc/tavrin"
  printf 'Package: tavrin\nVersion: 9.9.9\nArchitecture: %s\nMaintainer: t <t@t.invalid>\nDescription: t\n' \
    "${3:-$arch}" >"$scratch/deb/DEBIAN/control"
  if [ "$2" != - ]; then cp "$2" "$scratch/deb/usr/share/doc/tavrin/BUILDINFO"; fi
  dpkg-deb --root-owner-group -b "$scratch/deb" "$1/tavrin_9.9.9_${3:-$arch}.deb" >/dev/null
  rm -rf "$scratch/deb"
}
make_rpm() {
  top=$scratch/rpmbuild
  mkdir -p "$top/SOURCES"
  cp "$2" "$top/SOURCES/BUILDINFO"
  cat >"$top/tavrin.rpmbuild" <<'EOF'
Name: tavrin
Version: 9.9.9
Release: 1
Summary: BUILDINFO alone
License: MIT
BuildArch: noarch
%description
BUILDINFO alone.
%install
install -D -m 0644 %{_sourcedir}/BUILDINFO %{buildroot}/usr/share/doc/tavrin/BUILDINFO
%files
/usr/share/doc/tavrin/BUILDINFO
EOF
  rpmbuild --quiet --define "_topdir $top" -bb "$top/tavrin.rpmbuild" >"$scratch/rpmbuild.log" 2>&1 ||
    { fail "rpmbuild" "$scratch/rpmbuild.log"; exit 1; }
  mv "$top"/RPMS/noarch/*.rpm "$1/"
  rm -rf "$top"
}
# due DIR: rebuild-due's status, its output in $scratch/out and err.
due() {
  status=0
  "$repo/tools/rebuild-due.sh" "$1" >"$scratch/out" 2>"$scratch/err" || status=$?
  cat "$scratch/err" >>"$scratch/out"
  return "$status"
}

# --- 1. older than any Debian has -------------------------------------------------
old=$scratch/old
mkdir -p "$old"
portable_buildinfo 0.1-1 0.1-1 >"$scratch/BUILDINFO"
make_tarball "$old" "$scratch/BUILDINFO"
deb_buildinfo 0.1-1 arm64 >"$scratch/BUILDINFO"
make_deb "$old" "$scratch/BUILDINFO" arm64
status=0
due "$old" || status=$?
glibc=$(sed -n "s/^tavrin-9.9.9-linux-x86_64.tar.gz: glibc built 0.1-1, available \([^ ]*\) (${codename}[a-z-]*; Debian package libc6-dev:$arch)\$/\1/p" "$scratch/out")
curl=$(sed -n "s/^tavrin-9.9.9-linux-x86_64.tar.gz: curl built 0.1-1, available \([^ ]*\) (${codename}[a-z-]*; Debian package curl)\$/\1/p" "$scratch/out")
cross=$(grep -c "^tavrin_9.9.9_arm64.deb: glibc built 0.1-1cross1, available $glibc (${codename}[a-z-]*; Debian package libc6-dev; .*libc6-dev-arm64-cross.*)\$" "$scratch/out" || true)
if [ "$status" -eq 1 ] && [ -n "$glibc" ] && [ -n "$curl" ] && [ "$cross" -eq 1 ] &&
  [ "$(grep -c ' built ' "$scratch/out")" -eq 3 ]; then
  ok "a tarball with an old glibc and curl, a .deb with an old cross glibc: a line for each, exit 1 (available: glibc $glibc, curl $curl)"
else
  fail "a tarball with an old glibc and curl, a .deb with an old cross glibc: exit $status" "$scratch/out"
  glibc=${glibc:-0.1-1} curl=${curl:-0.1-1}
fi

# --- 2. all current ------------------------------------------------------------------
current=$scratch/current
mkdir -p "$current"
portable_buildinfo "$glibc" "$curl" >"$scratch/BUILDINFO"
make_tarball "$current" "$scratch/BUILDINFO"
make_rpm "$current" "$scratch/BUILDINFO"
deb_buildinfo "$glibc" >"$scratch/BUILDINFO"
make_deb "$current" "$scratch/BUILDINFO"
deb_buildinfo "$glibc" arm64 >"$scratch/BUILDINFO"
make_deb "$current" "$scratch/BUILDINFO" arm64
status=0
due "$current" || status=$?
if [ "$status" -eq 0 ] && grep -q "^rebuild-due: all current: the 6 built-in libraries of the 4 files" "$scratch/out" &&
  ! grep -q ' built ' "$scratch/out"; then
  ok "a tarball, an .rpm, a .deb and a cross-built .deb at the versions available: all current, exit 0"
else
  fail "the release at the versions available: exit $status" "$scratch/out"
fi

# --- 3. cannot tell ------------------------------------------------------------------
# NAME|WHAT THE MESSAGE SAYS|WHAT THE .deb IS
for case in "no-buildinfo|holds no BUILDINFO|holds no BUILDINFO" \
  "no-release|names no Debian release|names no Debian release"; do
  name=${case%%|*} rest=${case#*|}
  said=${rest%%|*} what=${rest#*|}
  dir=$scratch/$name
  mkdir -p "$dir"
  if [ "$name" = no-buildinfo ]; then
    make_deb "$dir" -
  else
    deb_buildinfo "$glibc" | sed 's/^built on: .*/built on:   unknown/' >"$scratch/BUILDINFO"
    make_deb "$dir" "$scratch/BUILDINFO"
  fi
  status=0
  due "$dir" || status=$?
  if [ "$status" -eq 2 ] && grep -q "^rebuild-due: cannot tell: .*$said" "$scratch/out"; then
    ok "a .deb that $what: cannot tell, exit 2"
  else
    fail "a .deb that $what: exit $status" "$scratch/out"
  fi
done

# --- 4. the release files the test command built ------------------------------------
if [ $# -gt 0 ]; then
  built=$scratch/built
  mkdir -p "$built"
  for f in "$@"; do
    ln -s "$(readlink -f "$f")" "$built/$(basename "$f")"
  done
  status=0
  due "$built" || status=$?
  # Every line of a library behind names a file of the release and both
  # versions; the last line counts every file.
  malformed=$(grep -v '^rebuild-due: ' "$scratch/out" |
    grep -cv '^tavrin[^ ]*: [^ ]* built [^ ]*, available [^ ]* ([a-z-]*; Debian package [^)]*)$' || true)
  case $status in
    0) counted="^rebuild-due: all current: the [0-9]* built-in libraries of the $# files in " ;;
    *) counted="^rebuild-due: built-in libraries behind Debian's: [0-9]* (of [0-9]* in the $# files of " ;;
  esac
  if [ "$status" -le 1 ] && [ "$malformed" -eq 0 ] && grep -q "$counted" "$scratch/out"; then
    ok "the $# release files built here ($(cd "$built" && echo *)): exit $status, every file read"
  else
    fail "the $# release files built here: exit $status" "$scratch/out"
  fi
fi

echo "rebuild-due-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
