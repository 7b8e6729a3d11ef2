#!/bin/sh
# Usage: tools/deb/check-build.sh BUILD_DIR
#
# Makes the Debian package with cpack in BUILD_DIR (a configured build tree
# of this project), unpacks it into a scratch root and checks what is in it:
# the files (the monitoring systems' examples, BUILDINFO, the notices, the
# copyright file and changelog.Debian.gz among them), the packaged program's -h, the
# control fields, the manual page and the bash completion. The package is
# left in BUILD_DIR/package-check, where the checks of the other packages
# compare with it (tools/deb/check.sh --like). Exits non-zero when any
# check fails.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/lib/usage.sh
. "$repo/tools/lib/usage.sh"
if [ $# -ne 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  usage
fi
build=$(cd "$1" && pwd)
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "package-check: $build is not a configured build tree (no CPackConfig.cmake)" >&2
  exit 2
fi

# cpack finds the package's Depends with dpkg-shlibdeps, which needs file.
# git names the commit in BUILDINFO.
"$repo/tools/install-deps.sh" dpkg-dev file mandoc groff-base git

. "$repo/tools/lib/checks.sh"

# --- make the package -------------------------------------------------------
echo "== build and package in $build" >&2
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >"$scratch/build.log" 2>&1 ||
  { fail "build" "$scratch/build.log"; exit 1; }
out="$build/package-check"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out") >"$scratch/cpack.log" 2>&1 ||
  { fail "cpack -G DEB" "$scratch/cpack.log"; exit 1; }
set -- "$out"/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  fail "cpack made exactly one .deb in $out" "$scratch/cpack.log"
  exit 1
fi
deb=$1
ok "cpack -G DEB made $(basename "$deb")"

root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root" 2>"$scratch/x.log" ||
  { fail "dpkg-deb -x" "$scratch/x.log"; exit 1; }
ok "dpkg-deb -x unpacked the package"

# --- the files --------------------------------------------------------------
check_file() {
  if [ -f "$root/$1" ]; then ok "file /$1"; else fail "file /$1 is missing"; fi
}
if [ -f "$root/usr/bin/tavrin" ] && [ -x "$root/usr/bin/tavrin" ]; then
  ok "file /usr/bin/tavrin (executable)"
else
  fail "file /usr/bin/tavrin is missing or not executable"
fi
for f in $expected_files $expected_deb_files; do
  [ "$f" = /usr/bin/tavrin ] || check_file "${f#/}"
done
check_package_docs "the package" "$root" \
  "$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")" \
  "$(sed -n 's/^TAVRIN_DEB_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"

# Every file of examples/, the scripts still executable.
examples_missing=0
for source in $(cd "$repo/examples" && find . -type f | sort); do
  file=${source#./}
  packaged="$root/usr/share/doc/tavrin/examples/$file"
  if [ ! -f "$packaged" ]; then
    fail "file /usr/share/doc/tavrin/examples/$file is missing"
    examples_missing=1
  elif [ -x "$repo/examples/$file" ] && [ ! -x "$packaged" ]; then
    fail "/usr/share/doc/tavrin/examples/$file is not executable"
    examples_missing=1
  fi
done
if [ "$examples_missing" -eq 0 ]; then
  ok "the examples in /usr/share/doc/tavrin/examples ($(cd "$repo/examples" && find . -type f | wc -l) files, scripts executable)"
fi

dpkg-deb -c "$deb" >"$scratch/contents" 2>&1
if awk '$2 != "root/root" { bad = 1; print } END { exit bad }' \
  "$scratch/contents" >"$scratch/owners"; then
  ok "every file in the package belongs to root/root"
else
  fail "files not owned by root/root" "$scratch/owners"
fi
# The examples keep their modes from the checkout, where a umask of 002
# makes them group-writable.
if awk '$1 ~ /^-(....w|.......w)/ { bad = 1; print } END { exit bad }' \
  "$scratch/contents" >"$scratch/writable"; then
  ok "no file in the package is writable by group or others"
else
  fail "files writable by group or others" "$scratch/writable"
fi

# --- the packaged program ---------------------------------------------------
status=0
"$root/usr/bin/tavrin" -h >"$scratch/h.out" 2>"$scratch/h.err" || status=$?
if [ "$status" -eq 2 ]; then
  ok "packaged tavrin -h exits with status 2"
else
  fail "packaged tavrin -h exited with status $status, not 2" "$scratch/h.err"
fi
if grep -q "^Usage of " "$scratch/h.err"; then
  ok "packaged tavrin -h writes \"Usage of\" to standard error"
else
  fail "packaged tavrin -h wrote no \"Usage of\" to standard error" "$scratch/h.err"
fi
if [ -s "$scratch/h.out" ]; then
  fail "packaged tavrin -h wrote to standard output" "$scratch/h.out"
else
  ok "packaged tavrin -h writes nothing to standard output"
fi

# --- the control fields -----------------------------------------------------
dpkg-deb -I "$deb" >"$scratch/info" 2>&1
field() { sed -n "s/^ $1: //p" "$scratch/info"; }
if field Depends | grep -q "libcurl"; then
  ok "Depends names libcurl: $(field Depends)"
else
  fail "no Depends line naming libcurl" "$scratch/info"
fi
expect_field() {
  if [ -n "$2" ] && [ "$(field "$1")" = "$2" ]; then
    ok "$1: $2"
  else
    fail "$1 is \"$(field "$1")\", not \"$2\"" "$scratch/info"
  fi
}
expect_field Package tavrin
expect_field Section utils
# The version names the Debian release built on (packaging/cpack.cmake).
expect_field Version \
  "$(sed -n 's/^TAVRIN_DEB_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
# shellcheck disable=SC1091
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
case $release in
  [0-9]*)
    if field Version | grep -q "~deb$release\$"; then
      ok "Version ends in ~deb$release, the Debian release it was built on"
    else
      fail "Version $(field Version) does not end in ~deb$release"
    fi
    ;;
esac

# --- the manual page --------------------------------------------------------
page="$root/usr/share/man/man1/tavrin.1.gz"
if [ -f "$page" ]; then
  # mandoc also notes an out-of-date search database, which is not the page's.
  mandoc -T lint -W warning "$page" 2>&1 | grep -v "mandoc\.db" >"$scratch/lint" || true
  if [ -s "$scratch/lint" ]; then
    fail "mandoc -T lint -W warning" "$scratch/lint"
  else
    ok "mandoc -T lint -W warning finds nothing"
  fi
  gzip -dc "$page" | groff -k -T utf8 -ww -z -mdoc >"$scratch/groff" 2>&1 || true
  if [ -s "$scratch/groff" ]; then
    fail "groff -k -T utf8 -ww -z -mdoc" "$scratch/groff"
  else
    ok "groff -k -T utf8 -ww -z -mdoc finds nothing"
  fi
  if mandoc -T utf8 "$page" 2>/dev/null | grep -q "token获取错误"; then
    ok "the manual page renders its UTF-8 messages"
  else
    fail "the manual page does not render \"token获取错误\""
  fi
fi

# --- the bash completion ----------------------------------------------------
completion="$root/usr/share/bash-completion/completions/tavrin"
if [ -f "$completion" ]; then
  # shellcheck disable=SC2016
  if bash -c '
      . "$1"
      complete -p tavrin >/dev/null || exit 1
      COMP_WORDS=(tavrin --corps); COMP_CWORD=1
      COMP_LINE="tavrin --corps"; COMP_POINT=${#COMP_LINE}
      _tavrin tavrin --corps tavrin
      [ "${COMPREPLY[*]}" = --corpsecret ]' bash "$completion" \
    >"$scratch/bash" 2>&1; then
    ok "the bash completion loads and completes --corps to --corpsecret"
  else
    fail "the bash completion does not load or complete" "$scratch/bash"
  fi
fi

echo "package-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
