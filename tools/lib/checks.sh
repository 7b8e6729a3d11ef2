# Sourced by the package checks (tools/deb/check-build.sh,
# tools/rpm/check.sh, tools/deb/check.sh): a scratch
# directory that goes when the script ends, the ok/fail lines with their
# counts, and the checks of the installed program that they share.
# shellcheck shell=sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

# What every package holds, besides the documentation directory's other
# files: what the install rules install, what the packaging adds
# (packaging/cpack-stage.cmake: BUILDINFO, THIRD-PARTY-NOTICES, the
# compressed manual page), and each format's own (the license and changelog
# files: Debian's copyright and changelog.Debian.gz, the others' LICENSE and
# CHANGELOG.md).
# shellcheck disable=SC2034 # read by the scripts that source this file
expected_files="/usr/bin/tavrin
/usr/share/bash-completion/completions/tavrin
/usr/share/doc/tavrin/BUILDINFO
/usr/share/doc/tavrin/README.md
/usr/share/doc/tavrin/THIRD-PARTY-NOTICES
/usr/share/doc/tavrin/tavrin.ini.example
/usr/share/man/man1/tavrin.1.gz"
# shellcheck disable=SC2034
expected_deb_files="/usr/share/doc/tavrin/changelog.Debian.gz
/usr/share/doc/tavrin/copyright"
# shellcheck disable=SC2034
expected_rpm_files="/usr/share/doc/tavrin/CHANGELOG.md
/usr/share/doc/tavrin/LICENSE"

passed=0
failed=0
ok() {
  passed=$((passed + 1))
  echo "ok   - $1"
}
# fail MESSAGE [FILE]: FILE, when not empty, is shown indented below.
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  if [ $# -gt 1 ] && [ -s "$2" ]; then sed 's/^/       /' "$2"; fi
}

# check_installed_program LABEL PROGRAM MACHINE ARCH LINKING [EMULATOR]:
# the installed program PROGRAM (/usr/bin/tavrin of a package) is an ELF
# file for MACHINE, as readelf names it (ARCH is the package's name for
# it), is static (LINKING "static": the portable file) or loads shared
# libraries ("shared": a Debian package's), and its -h works: run through
# EMULATOR when given (skipped, and said so, when that is not installed),
# with this machine's libraries of that architecture.
check_installed_program() {
  if readelf -hW "$2" | grep -q "Machine: *$3\$"; then
    ok "$1: /usr/bin/tavrin is for $4"
  else
    readelf -hW "$2" >"$scratch/elf" 2>&1 || true
    fail "$1: /usr/bin/tavrin is not for $4" "$scratch/elf"
  fi
  case $5 in
    static)
      if readelf -lW "$2" | grep -q INTERP; then
        fail "$1: /usr/bin/tavrin has a program interpreter: not static"
      else
        ok "$1: /usr/bin/tavrin is static"
      fi
      ;;
    shared)
      readelf -dW "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' >"$scratch/needed"
      if grep -qx 'libcurl.so.4' "$scratch/needed" && grep -qx 'libssl.so.3' "$scratch/needed"; then
        ok "$1: /usr/bin/tavrin loads $(paste -sd ' ' "$scratch/needed")"
      else
        fail "$1: /usr/bin/tavrin does not load libcurl.so.4 and libssl.so.3" "$scratch/needed"
      fi
      ;;
  esac
  run_with=
  if [ -n "${6:-}" ]; then
    if ! run_with=$(command -v "$6"); then
      echo "skip - $1: running /usr/bin/tavrin: $6 is not installed"
      return 0
    fi
  fi
  status=0
  # shellcheck disable=SC2086 # no emulator: nothing before the program
  $run_with "$2" -h >"$scratch/h.out" 2>"$scratch/h.err" || status=$?
  if [ "$status" -eq 2 ] && grep -q "^Usage of " "$scratch/h.err" &&
    [ ! -s "$scratch/h.out" ]; then
    ok "$1: the installed tavrin -h exits with 2 and writes \"Usage of\" to standard error${6:+ ($6)}"
  else
    fail "$1: the installed tavrin -h exited with $status" "$scratch/h.err"
  fi
}

# check_package_docs LABEL ROOT VERSION [PACKAGE_VERSION]: the files that
# say what the package's program is, as installed under ROOT: BUILDINFO
# names the version, the commit, the service host and the compiler; THIRD-PARTY-NOTICES
# lists the C++ runtime (built into every flavour) with its license; where
# they are there, Debian's copyright file is machine-readable and the
# newest entry of changelog.Debian.gz is PACKAGE_VERSION (1.2.0-1~deb12;
# default VERSION).
check_package_docs() {
  doc=$2/usr/share/doc/tavrin
  if grep -q "^tavrin $3 " "$doc/BUILDINFO" 2>/dev/null &&
    grep -Eq '^source: +[0-9a-f]{40}' "$doc/BUILDINFO" &&
    grep -Eq '^service: +[^ ]+' "$doc/BUILDINFO" &&
    grep -Eq '^compiler:? +[^ ]' "$doc/BUILDINFO"; then
    ok "$1: BUILDINFO names tavrin $3, the commit, the service host and the compiler"
  else
    fail "$1: BUILDINFO lacks the version, the commit, the service host or the compiler" "$doc/BUILDINFO"
  fi
  if grep -q '^  GCC runtime libraries.*GPL-3.0-or-later WITH GCC-exception-3.1$' \
    "$doc/THIRD-PARTY-NOTICES" 2>/dev/null; then
    ok "$1: THIRD-PARTY-NOTICES lists the C++ runtime with its license"
  else
    fail "$1: THIRD-PARTY-NOTICES lacks the C++ runtime"
  fi
  if [ -f "$doc/copyright" ]; then
    if head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$'; then
      ok "$1: /usr/share/doc/tavrin/copyright is machine-readable"
    else
      fail "$1: /usr/share/doc/tavrin/copyright has no Format line"
    fi
  fi
  if [ -f "$doc/changelog.Debian.gz" ]; then
    if gzip -dc "$doc/changelog.Debian.gz" | head -n 1 | grep -qF "tavrin (${4:-$3}) "; then
      ok "$1: changelog.Debian.gz begins with ${4:-$3}"
    else
      fail "$1: changelog.Debian.gz does not begin with ${4:-$3}"
    fi
  fi
}
