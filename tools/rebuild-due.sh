#!/bin/sh
# Usage: tools/rebuild-due.sh RELEASE-DIR
#
# Says whether a release (made by tools/release.sh) needs a rebuild: for
# each of its files (the tarballs, .rpm and .deb packages) it reads the
# BUILDINFO inside, and compares the Debian version of every library built
# into the program with the newest version that this machine's apt knows
# for the Debian release the file was built on (its suite, -updates and
# -security). A .deb is judged by what is built into it alone (the C
# library's start-up files, the JSON library's headers): the shared
# libraries it loads at run time are Debian's to update, and not looked at.
# Cross-compiled files are read like the others; the cross compiler's own
# copy of the C library or C++ runtime in them (libc6-dev-arm64-cross) is
# as current as the glibc or gcc source it was built from, against the
# architecture's own package of that source (libc6-dev)
# (tools/lib/cross-package.sh).
#
# Prints one line for each library that is behind,
#
#   FILE: LIBRARY built VERSION, available VERSION (SUITE; Debian package PKG)
#
# and exits 1; or says that all are current and exits 0. When it cannot
# tell (a file without BUILDINFO, a Debian release or library that apt
# does not know, package lists it cannot bring up to date) it says why and
# exits 2.
#
# apt's package lists are refreshed first (apt-get update) when they are
# more than a day old, which needs root; without root, stale lists are a
# reason it cannot tell. For a Debian release other than the machine's
# own, it fetches that release's lists from the same Debian archive into
# /var/cache/tavrin-rebuild-due/ at each run (as root), leaving apt's own
# sources and lists alone. Meant for cron on the build machine, as root:
#
#   17 6 * * *  root  out=$(/srv/tavrin/tools/rebuild-due.sh /srv/tavrin/release 2>&1) || echo "$out"
#
# (cron mails what the line prints: nothing while all is current.)
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/lib/usage.sh"
# shellcheck source=tools/lib/cross-package.sh
. "$(dirname "$0")/lib/cross-package.sh"
case ${1:-} in -h | --help) usage ;; -*) usage ;; esac
[ $# -eq 1 ] || usage
[ -d "$1" ] || { echo "rebuild-due: no directory $1" >&2; exit 2; }
release=$1
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cannot_tell() {
  echo "rebuild-due: cannot tell: $*" >&2
  exit 2
}
"$(dirname "$0")/install-deps.sh" rpm2cpio cpio ||
  cannot_tell "rpm2cpio and cpio, which read an .rpm, are missing"

# --- the libraries built in, file by file -----------------------------------------
# buildinfo FILE: the BUILDINFO inside FILE, on standard output.
buildinfo() {
  case $1 in
    *.tar.gz) tar -xzOf "$1" --wildcards --no-wildcards-match-slash '*/BUILDINFO' ;;
    *.rpm) rpm2cpio "$1" | cpio -i --quiet --to-stdout ./usr/share/doc/tavrin/BUILDINFO ;;
    *.deb) dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/doc/tavrin/BUILDINFO ;;
  esac
}
# Lines "FILE CODENAME LIBRARY VERSION PACKAGE" for every library built in:
# the lines of BUILDINFO's "Built in" part that name a Debian package or
# source package. PACKAGE is a binary package (with its architecture) or,
# for a library built here from Debian's source, the source package.
: >"$work/libraries"
count=0
for f in "$release"/*.tar.gz "$release"/*.rpm "$release"/*.deb; do
  [ -f "$f" ] || continue
  count=$((count + 1))
  name=$(basename "$f")
  if ! buildinfo "$f" >"$work/BUILDINFO" 2>/dev/null || [ ! -s "$work/BUILDINFO" ]; then
    cannot_tell "$name holds no BUILDINFO"
  fi
  # (A cross-compiled file's "built on:" line goes on after the codename:
  # "Debian GNU/Linux 12 (bookworm), cross-compiled on amd64".)
  awk -v file="$name" '
    /^built on:/ {
      if (match($0, /\([a-z]+\)(,|$)/)) codename = substr($0, RSTART + 1, index(substr($0, RSTART), ")") - 2)
    }
    /^Built in/ { part = 1; next }
    /^$/ || /^[A-Za-z]+:/ { part = 0 }
    part && /^ ? ?[^ ]+ +[^ ]+  \(Debian (source )?package [^,)]+/ {
      match($0, /\(Debian (source )?package [^,)]+/)
      origin = substr($0, RSTART + 1, RLENGTH - 1)
      n = split(origin, w, " ")
      pkg = w[n]
      if (w[2] == "source") pkg = "src:" pkg
      print file, (codename == "" ? "-" : codename), $1, $2, pkg
      found = 1
    }
    END { if (!found && file !~ /\.deb$/) print file, "-", "-", "-", "-" }
  ' "$work/BUILDINFO" >>"$work/libraries"
done
[ "$count" -gt 0 ] || cannot_tell "$release holds no tarball, .rpm or .deb"
bad=$(awk '$2 == "-" || $3 == "-" { print $1 }' "$work/libraries" | sort -u | paste -sd ' ' -)
[ -z "$bad" ] || cannot_tell "the BUILDINFO of $bad names no Debian release or no library built in"

# --- what apt knows ---------------------------------------------------------------
eval "$(apt-config shell lists Dir::State::lists/d)"
lists=${lists:-/var/lib/apt/lists/}
# suites_of LISTS-DIR/: the suites of Debian's archive whose lists the
# directory holds, as "LIST-PREFIX CODENAME" (the list files' name up to
# dists/SUITE, and the release's Codename field, e.g. bookworm-security).
suites_of() {
  for index in "$1"*_InRelease "$1"*_Release; do
    [ -f "$index" ] || continue
    codename=$(sed -n 's/^Codename: //p;/^-----BEGIN PGP SIGNATURE/q' "$index" | head -n 1)
    origin=$(sed -n 's/^Origin: //p' "$index" | head -n 1)
    if [ "$origin" != Debian ] || [ -z "$codename" ]; then continue; fi
    echo "${index%_*Release} $codename"
  done | sort -u
}
suites_of "$lists" >"$work/suites"

# A Debian release other than the machine's own: its package lists are
# fetched into /var/cache/tavrin-rebuild-due/CODENAME/ with a source list
# of its own, made of the machine's Debian archive entries with the other
# release's suites (tools/portable/deb-src.awk finds them); apt's own
# configuration and lists stay as they are.
private=/var/cache/tavrin-rebuild-due
# private_opts CODENAME: apt's options for those lists.
private_opts() {
  echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$private/$1/sources.list.d" \
    "-o Dir::State::Lists=$private/$1/lists -o Dir::State::status=/dev/null" \
    "-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Acquire::Languages=none" \
    "-o APT::Sandbox::User=root"
}
private_apt() {
  target=$1
  [ "$(id -u)" -eq 0 ] ||
    cannot_tell "this machine's apt knows no Debian $target; run it as root to fetch $target's package lists"
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  rm -rf "${private:?}/$target/sources.list.d"
  mkdir -p "$private/$target/sources.list.d" "$private/$target/lists/partial"
  set --
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] && set -- "$@" "$f"
  done
  if [ -z "$own" ] || [ $# -eq 0 ] ||
    ! awk -v lists="$lists" -f "$(dirname "$0")/portable/deb-src.awk" "$@" >"$work/src.sources"; then
    cannot_tell "found no Debian archive among apt's sources, to fetch $target's lists from"
  fi
  sed -e 's/^Types: deb-src$/Types: deb\nArchitectures: '"$(dpkg --print-architecture)/" \
    -e "/^Suites:/s/\\b$own\\b/$target/g" "$work/src.sources" \
    >"$private/$target/sources.list.d/debian.sources"
  # shellcheck disable=SC2046 # one word an option
  apt-get -q $(private_opts "$target") update >"$work/update.log" 2>&1 ||
    { cat "$work/update.log" >&2; cannot_tell "fetching Debian $target's package lists failed"; }
  suites_of "$private/$target/lists/" >>"$work/suites"
}

# Whether apt's lists of CODENAME are older than a day.
stale() {
  awk -v c="$1" '$2 == c || $2 == c "-updates" || $2 == c "-security" { print $1 }' \
    "$work/suites" | while read -r prefix; do
    find "$prefix"_*Release -cmin -1440 2>/dev/null
  done | grep -q . && return 1
  return 0
}
refreshed=0
codenames=$(awk '{ print $2 }' "$work/libraries" | sort -u)
: >"$work/private"
for codename in $codenames; do
  if ! grep -q " $codename\(-updates\|-security\)\{0,1\}\$" "$work/suites"; then
    private_apt "$codename"
    echo "$codename" >>"$work/private"
  fi
  if ! grep -q " $codename-security\$" "$work/suites"; then
    cannot_tell "apt knows no Debian $codename-security, so the security updates of" \
      "$codename are not known here: add it to apt's sources"
  fi
  if ! grep -qx "$codename" "$work/private" && stale "$codename"; then
    [ "$refreshed" -eq 0 ] || cannot_tell "apt's lists of $codename are still more than a day old after apt-get update"
    [ "$(id -u)" -eq 0 ] ||
      cannot_tell "apt's package lists are more than a day old; run apt-get update as root first"
    echo "rebuild-due: apt's package lists are more than a day old; refreshing them" >&2
    apt-get -q -o DPkg::Lock::Timeout=600 update >"$work/update.log" 2>&1 ||
      { cat "$work/update.log" >&2; cannot_tell "apt-get update failed"; }
    refreshed=1
    stale "$codename" && cannot_tell "apt's lists of $codename are still more than a day old after apt-get update"
  fi
done

# newest CODENAME PACKAGE: the newest version apt knows of PACKAGE (a
# binary package, NAME:ARCH falling back to NAME, or src:NAME: the binary
# package of that name, which the sources curl and openssl build, or the
# one the table below names) in CODENAME, CODENAME-updates and
# CODENAME-security, with the suite it is in: "VERSION SUITE", or nothing.
newest() {
  codename=$1 pkg=$2
  case $pkg in
    src:c-ares) set -- libc-ares-dev ;;
    src:*) set -- "${pkg#src:}" ;;
    *:*) set -- "$pkg" "${pkg%%:*}" ;;
    *) set -- "$pkg" ;;
  esac
  opts=
  if grep -qx "$codename" "$work/private"; then opts=$(private_opts "$codename"); fi
  for candidate in "$@"; do
    # shellcheck disable=SC2086 # one word an option
    apt-cache $opts madison "$candidate" 2>/dev/null | awk -F ' [|] ' '{ print $2, $3 }' |
      while read -r version uri dist rest; do
        : "$rest"
        # madison names the list by its URI and suite as in sources.list.
        prefix=$(printf '%s/dists/%s' "${uri#*://}" "${dist%%/*}" |
          sed 's|//*|/|g; s|/|_|g')
        suite=$(awk -v p="$prefix" '{ n = split($1, a, "/"); if (a[n] == p) { print $2; exit } }' "$work/suites")
        case $suite in
          "$codename" | "$codename-updates" | "$codename-security") echo "$version $suite" ;;
        esac
      done >"$work/versions"
    if [ -s "$work/versions" ]; then
      # The newest by Debian's rules.
      best=
      while read -r version suite; do
        if [ -z "$best" ] || dpkg --compare-versions "$version" gt "${best% *}"; then
          best="$version $suite"
        fi
      done <"$work/versions"
      echo "$best"
      return 0
    fi
  done
}

# --- the comparison -----------------------------------------------------------------
behind=0
libraries=0
while read -r file codename library built pkg; do
  libraries=$((libraries + 1))
  # A cross compiler's copy is judged by the source version it was built
  # from, against the architecture's own package of that source.
  native=$(native_of "$pkg")
  if [ -n "$native" ]; then
    available=$(newest "$codename" "$native")
    compared=$(source_version "$built")
    origin="Debian package $native; the cross compiler's ${pkg%%:*} is of its source at $compared"
  else
    available=$(newest "$codename" "$pkg")
    compared=$built
    origin="Debian package ${pkg#src:}"
  fi
  [ -n "$available" ] ||
    cannot_tell "apt knows no version of ${native:-${pkg#src:}} in Debian $codename (for $library in $file)"
  if dpkg --compare-versions "$compared" lt "${available% *}"; then
    echo "$file: $library built ${built}, available ${available% *} (${available#* }; $origin)"
    behind=$((behind + 1))
  fi
done <"$work/libraries"
if [ "$behind" -gt 0 ]; then
  echo "rebuild-due: built-in libraries behind Debian's: $behind (of $libraries in the" \
    "$count files of $release); make a new release (tools/release.sh) and publish it" >&2
  exit 1
fi
echo "rebuild-due: all current: the $libraries built-in libraries of the $count files in" \
  "$release are the newest versions Debian has released for them"
