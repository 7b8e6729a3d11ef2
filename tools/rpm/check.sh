#!/bin/sh
# Usage: tools/rpm/check.sh FILE.rpm...
#
# Checks each .rpm of the portable flavour in a scratch RPM database and
# root of its own, with Debian's rpm: what it holds and requires, that it
# installs (rpm -i) and verifies (rpm -V), that the installed program runs,
# and that rpm -e leaves no file behind. Exits non-zero when any check fails.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/install-deps.sh" rpm binutils

. "$repo/tools/lib/checks.sh"

# The license and changelog files, and the monitoring systems' examples,
# every file of examples/.
expected_files="$expected_files
$expected_rpm_files"
for f in $(cd "$repo/examples" && find . -type f | sed 's|^\./||' | sort); do
  expected_files="$expected_files
/usr/share/doc/tavrin/examples/$f"
done

check_rpm() {
  rpm_file=$1
  label=$(basename "$rpm_file")
  echo "== $label" >&2
  q() { rpm -qp --nosignature "$@" "$rpm_file" 2>"$scratch/q.err"; }

  # --- the package, as a file ---------------------------------------------
  rpm_arch=$(q --qf '%{ARCH}')
  expected_name="$(q --qf '%{NAME}-%{VERSION}-%{RELEASE}').$rpm_arch.rpm"
  if [ "$label" = "$expected_name" ]; then
    ok "$label: named after its name, version, release and architecture"
  else
    fail "$label: should be named $expected_name" "$scratch/q.err"
  fi
  case $rpm_arch in
    x86_64) machine="Advanced Micro Devices X86-64" emulator= ;;
    aarch64) machine=AArch64 emulator=qemu-aarch64-static ;;
    armv7hl) machine=ARM emulator=qemu-arm-static ;;
    *) fail "$label: architecture $rpm_arch is none of x86_64, aarch64, armv7hl"; return ;;
  esac
  # rpmbuild adds rpmlib() features of rpm itself; a static file needs
  # nothing else.
  q --requires | grep -v '^rpmlib(' >"$scratch/requires" || true
  if [ -s "$scratch/requires" ]; then
    fail "$label: requires more than rpm itself" "$scratch/requires"
  else
    ok "$label: requires nothing"
  fi
  q --list >"$scratch/list"
  for f in $expected_files; do
    if grep -qx "$f" "$scratch/list"; then ok "$label: holds $f"; else fail "$label: lacks $f" "$scratch/list"; fi
  done
  # Directories of the distribution (/usr/share/man/man1 and the like)
  # belong to its own packages, not to this one.
  grep -v '^/usr/share/doc/tavrin' "$scratch/list" | grep -vxF "$expected_files" \
    >"$scratch/foreign" || true
  if [ -s "$scratch/foreign" ]; then
    fail "$label: holds paths beyond its own files and documentation" "$scratch/foreign"
  else
    ok "$label: holds no directory of the distribution's"
  fi

  # --- installed into a scratch root --------------------------------------
  root=$scratch/root-$rpm_arch
  rm -rf "$root"
  mkdir -p "$root"
  # The database inside the root (Debian's rpm keeps it in ~/.rpmdb).
  db="--root $root --dbpath /var/lib/rpm"
  set --
  [ "$rpm_arch" = "$(uname -m)" ] || set -- --ignorearch
  # shellcheck disable=SC2086
  if rpm $db --initdb 2>"$scratch/initdb" &&
    rpm $db "$@" -i "$rpm_file" >"$scratch/install" 2>&1; then
    ok "$label: rpm -i into a scratch root"
  else
    fail "$label: rpm -i into a scratch root" "$scratch/install"
    return
  fi
  find "$root" ! -type d | sed "s|^$root||" | grep -v '^/var/lib/rpm/' |
    sort >"$scratch/installed"
  q --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' | awk '$1 !~ /^d/ { print $2 }' |
    sort >"$scratch/files"
  if cmp -s "$scratch/files" "$scratch/installed"; then
    ok "$label: installs exactly the files it lists"
  else
    fail "$label: installed files differ from its list" "$scratch/installed"
  fi
  # shellcheck disable=SC2086
  if rpm $db -V tavrin >"$scratch/verify" 2>&1; then
    ok "$label: rpm -V finds every file as packaged"
  else
    fail "$label: rpm -V" "$scratch/verify"
  fi
  check_installed_program "$label" "$root/usr/bin/tavrin" "$machine" \
    "$rpm_arch" static "$emulator"
  check_package_docs "$label" "$root" "$(q --qf '%{VERSION}')"

  # --- removed again --------------------------------------------------------
  # shellcheck disable=SC2086
  if rpm $db -e tavrin >"$scratch/erase" 2>&1; then
    ok "$label: rpm -e"
  else
    fail "$label: rpm -e" "$scratch/erase"
  fi
  # Parent directories such as /usr/share/man, which rpm -i made in the
  # empty root, belong to the distribution's own packages and stay.
  { find "$root" ! -type d | grep -v "^$root/var/lib/rpm/" || true
    [ ! -e "$root/usr/share/doc/tavrin" ] || echo "$root/usr/share/doc/tavrin"
  } >"$scratch/left"
  if [ -s "$scratch/left" ]; then
    fail "$label: rpm -e left these behind" "$scratch/left"
  else
    ok "$label: rpm -e leaves no file behind (but rpm's own database)"
  fi
}

for f in "$@"; do
  check_rpm "$f"
done
echo "package-check (rpm): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
