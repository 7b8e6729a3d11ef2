#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
# Runs apt-get as root directly, or through sudo.
#
# With --optional first, a package that the archive does not offer (not
# every Debian release has every program) is left out with a line saying so
# instead of failing the install; the tests that need it skip.
#
# A name may carry an architecture (libssl-dev:arm64, libssl-dev:amd64).
# One without stands for this machine's own architecture: a package of a
# foreign architecture added to dpkg (dpkg --add-architecture) does not
# count as installed for it, as dpkg -s would have it.
#
# When another apt-get or dpkg holds the package manager's lock, as
# unattended upgrades do on a freshly booted machine, apt-get waits for it
# (up to DPKG_LOCK_TIMEOUT seconds, default 600) instead of failing.
#
# The package lists are refreshed (apt-get update) before the install when
# they are empty, as on a new minimal system or container, when none has
# been refreshed for a day, or when they offer no version of one of the
# packages; so the first install works without printing apt errors first.
set -eu

native=$(dpkg --print-architecture)

# Whether PKG (NAME or NAME:ARCH) is installed for that architecture, or
# as an architecture-independent package where the native one is meant.
installed() {
  name=${1%%:*}
  case $1 in
    *:*) arch=${1#*:} ;;
    *) arch=$native ;;
  esac
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    awk -v arch="$arch" -v native="$native" '
      ($1 == arch || ($1 == "all" && arch == native)) && / ok installed$/ { found = 1 }
      END { exit !found }'
}

optional=0
if [ "${1:-}" = "--optional" ]; then
  optional=1
  shift
fi

missing=""
for pkg in "$@"; do
  installed "$pkg" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo="sudo"
else
  echo "install-deps: need root or sudo to install:$missing" >&2
  exit 1
fi

# Whether the package lists need a refresh before installing $missing.
lists_stale() {
  lists=/var/lib/apt/lists/
  eval "$(apt-config shell lists Dir::State::lists/d 2>/dev/null)" || true
  # No lists at all: apt knows no package yet.
  [ -n "$(find "$lists" -maxdepth 1 -name '*_Packages*' -print 2>/dev/null | head -n 1)" ] ||
    return 0
  # None changed for a day (a list's change time is when apt last wrote it):
  # versions they name may have left the archive since.
  [ -n "$(find "$lists" -maxdepth 1 -name '*_Packages*' -cmin -1440 -print | head -n 1)" ] ||
    return 0
  # A package the lists do not offer.
  for pkg in $missing; do
    LC_ALL=C apt-cache policy "$pkg" 2>/dev/null | grep -q '^  Candidate: [^(]' ||
      return 0
  done
  return 1
}

export DEBIAN_FRONTEND=noninteractive
apt_get() {
  $sudo apt-get -o DPkg::Lock::Timeout="${DPKG_LOCK_TIMEOUT:-600}" "$@"
}
# apt_get with its output dropped, but for the first "Waiting for cache
# lock" line (apt prints one a second on standard output while it waits),
# which goes to standard error at once.
apt_get_quiet() {
  status_file=$(mktemp)
  echo 0 >"$status_file"
  # (read, not awk: mawk would hold the line back until its buffer fills.)
  { apt_get "$@" || echo $? >"$status_file"; } | {
    said=0
    while IFS= read -r line; do
      case $line in
        *"Waiting for cache lock"*)
          [ "$said" -eq 1 ] || echo "install-deps: $line" >&2
          said=1
          ;;
      esac
    done
  }
  status=$(cat "$status_file")
  rm -f "$status_file"
  return "$status"
}

refreshed=0
if lists_stale; then
  echo "install-deps: refreshing the package lists" >&2
  apt_get_quiet update -q
  refreshed=1
fi
if [ "$optional" -eq 1 ]; then
  offered=""
  for pkg in $missing; do
    if LC_ALL=C apt-cache policy "$pkg" 2>/dev/null | grep -q '^  Candidate: [^(]'; then
      offered="$offered $pkg"
    else
      echo "install-deps: $pkg is not in this system's package archive; the tests that need it skip" >&2
    fi
  done
  missing=$offered
  [ -z "$missing" ] && exit 0
fi
echo "install-deps: installing$missing" >&2
# shellcheck disable=SC2086
if ! apt_get_quiet install -y -q --no-install-recommends $missing; then
  [ "$refreshed" -eq 0 ] || exit 1
  echo "install-deps: the install failed; refreshing the package lists and trying again" >&2
  apt_get_quiet update -q
  # shellcheck disable=SC2086
  apt_get_quiet install -y -q --no-install-recommends $missing
fi
