#!/bin/sh
# Usage: tools/portable/deb-check.sh [--like REFERENCE.deb] FILE.deb...
#        (tools/package-check.sh --deb)
#
# Checks each Debian package of the portable flavour (tavrin_<version>_
# <arm64|armhf>.deb, made by tools/build-portable.sh): its name and control
# fields (no Depends: the file is static; Recommends: ca-certificates),
# what it holds, and that dpkg installs it into an empty root of its own
# (dpkg --root DIR -i, the architecture added to that root's dpkg only),
# verifies it (dpkg -V), that the installed program is static, for the
# package's processor, and runs (-h, under the user-mode emulator
# qemu-aarch64-static or qemu-arm-static where that is installed), and that
# dpkg --purge leaves nothing behind but dpkg's own database.
#
# With --like, the files, their modes and owners, and every control field
# but Architecture and Installed-Size are compared with REFERENCE.deb's, the
# amd64 package of the normal build: each file goes where that one puts it.
# Exits non-zero when any check fails.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
reference=
if [ "${1:-}" = --like ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--like REFERENCE.deb] FILE.deb..." >&2; exit 2; }
  reference=$2
  shift 2
  [ -f "$reference" ] || { echo "deb-check: no such file: $reference" >&2; exit 2; }
fi
[ $# -ge 1 ] || { echo "usage: $0 [--like REFERENCE.deb] FILE.deb..." >&2; exit 2; }
"$repo/tools/install-deps.sh" dpkg binutils

. "$repo/tools/lib/checks.sh"

# The paths of a package with their modes and owners, sorted ("./usr/bin/
# tavrin" as "/usr/bin/tavrin", directories with a trailing slash); lintian's
# overrides, which only the portable file needs, left out.
contents() {
  dpkg-deb -c "$1" | awk '{ p = $6; sub(/^\./, "", p); print $1, $2, p }' |
    grep -v ' /usr/share/lintian/' | sort -k 3
}
# The control fields but those that differ by architecture.
fields() {
  dpkg-deb -f "$1" | awk '
    /^[^ ]/ { keep = $0 !~ /^(Architecture|Installed-Size):/ }
    keep'
}
if [ -n "$reference" ]; then
  contents "$reference" >"$scratch/reference-contents"
  fields "$reference" >"$scratch/reference-fields"
fi

check_deb() {
  deb_file=$1
  label=$(basename "$deb_file")
  echo "== $label" >&2
  field() { dpkg-deb -f "$deb_file" "$1" 2>/dev/null; }

  # --- the package, as a file ---------------------------------------------
  deb_arch=$(field Architecture)
  expected_name="$(field Package)_$(field Version)_$deb_arch.deb"
  if [ "$label" = "$expected_name" ]; then
    ok "$label: named after its package, version and architecture"
  else
    fail "$label: should be named $expected_name"
  fi
  case $deb_arch in
    arm64) machine=AArch64 emulator=qemu-aarch64-static ;;
    armhf) machine=ARM emulator=qemu-arm-static ;;
    amd64) machine="Advanced Micro Devices X86-64" emulator= ;;
    *) fail "$label: architecture $deb_arch is none of arm64, armhf, amd64"; return ;;
  esac
  if [ "$(field Package)" = tavrin ]; then ok "$label: Package: tavrin"; else fail "$label: Package: $(field Package)"; fi
  for f in Depends Pre-Depends; do
    if [ -n "$(field "$f")" ]; then
      fail "$label: $f: $(field "$f") (the file is static: it depends on nothing)"
    else
      ok "$label: no $f"
    fi
  done
  if [ "$(field Recommends)" = ca-certificates ]; then
    ok "$label: Recommends: ca-certificates"
  else
    fail "$label: Recommends: \"$(field Recommends)\", not ca-certificates"
  fi
  contents "$deb_file" >"$scratch/contents"
  dpkg-deb -c "$deb_file" | awk '{ p = $6; sub(/^\./, "", p); print p }' >"$scratch/paths"
  for f in $expected_files $expected_deb_files /usr/share/lintian/overrides/tavrin; do
    if grep -qx "$f" "$scratch/paths"; then ok "$label: holds $f"; else fail "$label: lacks $f"; fi
  done
  # The monitoring systems' examples, every file of examples/.
  missing=0
  for f in $(cd "$repo/examples" && find . -type f | sed 's|^\./||' | sort); do
    grep -qx "/usr/share/doc/tavrin/examples/$f" "$scratch/paths" ||
      { fail "$label: lacks /usr/share/doc/tavrin/examples/$f"; missing=1; }
  done
  [ "$missing" -eq 1 ] || ok "$label: holds every file of examples/"
  if [ -n "$reference" ]; then
    if diff "$scratch/reference-contents" "$scratch/contents" >"$scratch/diff"; then
      ok "$label: the same files, modes and owners as $(basename "$reference")"
    else
      fail "$label: files, modes or owners differ from $(basename "$reference") (< that, > this)" "$scratch/diff"
    fi
    fields "$deb_file" | grep -v '^Depends:' >"$scratch/fields"
    grep -v '^Depends:' "$scratch/reference-fields" >"$scratch/reference-fields-nodeps"
    if diff "$scratch/reference-fields-nodeps" "$scratch/fields" >"$scratch/diff"; then
      ok "$label: every control field as $(basename "$reference")'s but Architecture, Installed-Size, Depends"
    else
      fail "$label: control fields differ from $(basename "$reference") (< that, > this)" "$scratch/diff"
    fi
  fi

  # --- installed into an empty root ---------------------------------------
  root=$scratch/root-$deb_arch
  rm -rf "$root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  set -- --root="$root" --log=/dev/null
  if [ "$deb_arch" != "$(dpkg --print-architecture)" ]; then
    dpkg "$@" --add-architecture "$deb_arch"
  fi
  if dpkg "$@" -i "$deb_file" >"$scratch/install" 2>&1; then
    ok "$label: dpkg --root -i into an empty root"
  else
    fail "$label: dpkg --root -i into an empty root" "$scratch/install"
    return
  fi
  find "$root" ! -type d | sed "s|^$root||" | grep -v '^/var/lib/dpkg/' | sort >"$scratch/installed"
  dpkg-deb -c "$deb_file" | awk '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p }' |
    sort >"$scratch/files"
  if cmp -s "$scratch/files" "$scratch/installed"; then
    ok "$label: installs exactly the files it holds"
  else
    diff "$scratch/files" "$scratch/installed" >"$scratch/diff" || true
    fail "$label: installed files differ from its contents (< contents, > installed)" "$scratch/diff"
  fi
  if dpkg "$@" -V tavrin >"$scratch/verify" 2>&1 && [ ! -s "$scratch/verify" ]; then
    ok "$label: dpkg -V finds every file as packaged"
  else
    fail "$label: dpkg -V" "$scratch/verify"
  fi
  check_installed_program "$label" "$root/usr/bin/tavrin" "$machine" \
    "$deb_arch" "$emulator"
  check_package_docs "$label" "$root" "$(field Version)"

  # --- removed again --------------------------------------------------------
  if dpkg "$@" --purge tavrin >"$scratch/purge" 2>&1; then
    ok "$label: dpkg --purge"
  else
    fail "$label: dpkg --purge" "$scratch/purge"
  fi
  # Nothing but dpkg's database and the directories that hold it.
  find "$root" -mindepth 1 | sed "s|^$root||" |
    grep -v -e '^/var$' -e '^/var/lib$' -e '^/var/lib/dpkg$' -e '^/var/lib/dpkg/' \
      >"$scratch/left" || true
  if [ -s "$scratch/left" ]; then
    fail "$label: dpkg --purge left these behind" "$scratch/left"
  else
    ok "$label: dpkg --purge leaves nothing behind (but dpkg's own database)"
  fi
}

for f in "$@"; do
  check_deb "$f"
done
echo "package-check (deb): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
