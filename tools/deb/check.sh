#!/bin/sh
# Usage: tools/deb/check.sh [--like REFERENCE.deb] FILE.deb...
#
# Checks each Debian package of another architecture than this machine's
# (tavrin_<version>_<arm64|armhf>.deb, cross-built by tools/deb/build.sh):
# its name and control fields (Depends, computed by dpkg-shlibdeps, names
# the architecture's libcurl, OpenSSL and C library; Recommends:
# ca-certificates), what it holds, and that dpkg installs it into an empty
# root of its own (dpkg --root DIR -i, the architecture added to that
# root's dpkg only; its dependencies are this machine's multiarch
# libraries, not that root's, so dpkg is told to go without them: the
# release command installs each package with apt-get and its dependencies,
# tools/deb/release-builds.sh), verifies it (dpkg -V), that the installed
# program is for the package's processor, linked with shared libraries, and
# runs (-h) under the user-mode emulator (qemu-aarch64-static,
# qemu-arm-static) with this machine's libraries of that architecture, and
# that dpkg --purge leaves nothing behind but dpkg's own database.
#
# When the program is built for the stand-in service (BUILDINFO names a
# loopback address), it then runs a few end-to-end cases under the
# emulator (tests/e2e/run.sh): a message delivered, a second run that
# reuses the cached token, refusals that exit with status 3.
#
# With --like, the files, their modes and owners, and every control field
# but Architecture, Installed-Size and Depends are compared with
# REFERENCE.deb's, the package of this machine's architecture: each file
# goes where that one puts it. Exits non-zero when any check fails.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/lib/usage.sh
. "$repo/tools/lib/usage.sh"
reference=
if [ "${1:-}" = --like ]; then
  [ $# -ge 2 ] || usage
  reference=$2
  shift 2
  [ -f "$reference" ] || { echo "check: no such file: $reference" >&2; exit 2; }
fi
[ $# -ge 1 ] || usage
"$repo/tools/install-deps.sh" dpkg binutils

. "$repo/tools/lib/checks.sh"

# The paths of a package with their modes and owners, sorted ("./usr/bin/
# tavrin" as "/usr/bin/tavrin", directories with a trailing slash).
contents() {
  dpkg-deb -c "$1" | awk '{ p = $6; sub(/^\./, "", p); print $1, $2, p }' | sort -k 3
}
# The control fields but those that differ by architecture.
fields() {
  dpkg-deb -f "$1" | awk '
    /^[^ ]/ { keep = $0 !~ /^(Architecture|Installed-Size|Depends):/ }
    keep'
}
if [ -n "$reference" ]; then
  contents "$reference" >"$scratch/reference-contents"
  fields "$reference" >"$scratch/reference-fields"
fi

# run_e2e LABEL PROGRAM EMULATOR SERVICE: the end-to-end cases that show
# the packaged program at work (delivery, the cache, a refusal), run
# under EMULATOR against the stand-in, when SERVICE (built in) is a
# loopback address; otherwise said and skipped.
run_e2e() {
  case $4 in
    127.* | localhost:* | "[::1]"*) ;;
    *)
      echo "skip - $1: the end-to-end cases: built for $4, not for the stand-in"
      return 0
      ;;
  esac
  if ! emulator_path=$(command -v "$3"); then
    echo "skip - $1: the end-to-end cases: $3 is not installed"
    return 0
  fi
  if TAVRIN=$2 SERVICE_HOST=$4 TAVRIN_EMULATOR=$emulator_path \
    PYTHONDONTWRITEBYTECODE=1 "$repo/tests/e2e/run.sh" \
    test_run.MainPath test_cache.StoreAndReuse.test_first_run_stores_and_the_next_reuses \
    test_run.ServiceVerdict.test_refusals_exit_3_with_one_line >"$scratch/e2e" 2>&1; then
    ok "$1: the installed program ($3) delivers a message, reuses the cached token on a second run, and exits 3 on refusals (tests/e2e)"
  else
    fail "$1: end-to-end cases of the installed program ($3)" "$scratch/e2e"
  fi
}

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
  # dpkg-shlibdeps's, for the package's architecture: Debian 13 names
  # libcurl and OpenSSL by their 64-bit-time names (libcurl4t64, libssl3t64).
  depends=$(field Depends)
  missing_depends=
  for lib in 'libc6 ' 'libcurl4(t64)? ' 'libssl3(t64)? '; do
    echo "$depends, " | grep -Eq "(^|, )$lib" || missing_depends="$missing_depends ${lib% }"
  done
  if [ -z "$missing_depends" ]; then
    ok "$label: Depends: $depends"
  else
    fail "$label: Depends: \"$depends\" lacks$missing_depends"
  fi
  if [ "$(field Recommends)" = ca-certificates ]; then
    ok "$label: Recommends: ca-certificates"
  else
    fail "$label: Recommends: \"$(field Recommends)\", not ca-certificates"
  fi
  contents "$deb_file" >"$scratch/contents"
  dpkg-deb -c "$deb_file" | awk '{ p = $6; sub(/^\./, "", p); print p }' >"$scratch/paths"
  for f in $expected_files $expected_deb_files; do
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
    fields "$deb_file" >"$scratch/fields"
    if diff "$scratch/reference-fields" "$scratch/fields" >"$scratch/diff"; then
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
  if dpkg "$@" --force-depends -i "$deb_file" >"$scratch/install" 2>&1; then
    ok "$label: dpkg --root -i into an empty root (its dependencies: this machine's)"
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
  # Its dependencies, of its architecture, installed here: the libraries
  # it runs with under the emulator.
  absent=
  for pkg in $(echo "$depends" | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g'); do
    dpkg-query -W -f '${Status}\n' "$pkg:$deb_arch" 2>/dev/null | grep -q ' installed$' ||
      absent="$absent $pkg:$deb_arch"
  done
  if [ -n "$absent" ]; then
    fail "$label: its dependencies are not installed here (apt-get install$absent)"
    return
  fi
  check_installed_program "$label" "$root/usr/bin/tavrin" "$machine" \
    "$deb_arch" shared "$emulator"
  check_package_docs "$label" "$root" "$(field Version | sed 's/-[^-]*$//')" "$(field Version)"
  run_e2e "$label" "$root/usr/bin/tavrin" "$emulator" \
    "$(sed -n 's/^service: *//p' "$root/usr/share/doc/tavrin/BUILDINFO")"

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
