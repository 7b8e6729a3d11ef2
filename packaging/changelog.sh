#!/bin/sh
# Usage: packaging/changelog.sh [--package-version VERSION] debian|rpm
#                               MAINTAINER [CHANGELOG.md]
#
# Writes the package's changelog, made from CHANGELOG.md (default: the one
# beside this directory), on standard output: Debian's format for
# /usr/share/doc/tavrin/changelog.Debian.gz, or the .rpm's %changelog.
# Each "## VERSION (YYYY-MM-DD)" heading starts an entry, each "- " item
# becomes one of its items (its lines as they are, code marks dropped), a
# paragraph of its own becomes an item too, and a line ending in ":" (a
# group's title) is left out. The date of an entry is its heading's, at
# midnight UTC: the same bytes whenever it is made. A version not released
# yet, "## VERSION (unreleased)", is dated SOURCE_DATE_EPOCH (else the
# commit's date, else today) and, in Debian's format, goes to the
# distribution UNRELEASED. --package-version gives the newest entry the
# package's own version (1.2.0-1~deb12 for 1.2.0).
set -eu

package_version=
if [ "${1:-}" = --package-version ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--package-version VERSION] debian|rpm MAINTAINER [CHANGELOG.md]" >&2; exit 2; }
  package_version=$2
  shift 2
fi
[ $# -ge 2 ] || { echo "usage: $0 [--package-version VERSION] debian|rpm MAINTAINER [CHANGELOG.md]" >&2; exit 2; }
format=$1
maintainer=$2
changelog=${3:-$(dirname "$0")/../CHANGELOG.md}
case $format in
  debian | rpm) ;;
  *) echo "changelog: format $format: debian or rpm" >&2; exit 2 ;;
esac

# The versions and their dates, one "VERSION DATE" a line, newest first.
today=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$changelog")" log -1 --format=%ct 2>/dev/null || date +%s)}
today=$(date -u -d "@$today" +%Y-%m-%d)
versions=$(sed -n 's/^## \([0-9][^ ]*\) (\([0-9-]*\|unreleased\))$/\1 \2/p' "$changelog")
[ -n "$versions" ] || { echo "changelog: no \"## VERSION (DATE)\" heading in $changelog" >&2; exit 1; }

# entry VERSION: the items of VERSION's section, each line of an item
# prefixed with FIRST or NEXT.
entry() {
  awk -v version="$1" -v first="$2" -v next_line="$3" '
    /^## / { inside = ($2 == version); item = 0; next }
    !inside { next }
    /^[[:space:]]*$/ { item = 0; next }
    { gsub(/`/, "") }
    /^- / { sub(/^- /, ""); print first $0; item = 1; next }
    item { sub(/^[[:space:]]+/, ""); print next_line $0; next }
    /:$/ { next }
    { print first $0; item = 1 }
  ' "$changelog"
}

first=1
echo "$versions" | while read -r version date; do
  shown=$version
  if [ "$first" -eq 1 ] && [ -n "$package_version" ]; then
    shown=$package_version
  fi
  first=0
  distribution=unstable
  if [ "$date" = unreleased ]; then
    date=$today
    distribution=UNRELEASED
  fi
  case $format in
    debian)
      echo "tavrin ($shown) $distribution; urgency=medium"
      echo
      entry "$version" "  * " "    "
      echo
      echo " -- $maintainer  $(LC_ALL=C date -u -d "$date" '+%a, %d %b %Y %H:%M:%S +0000')"
      ;;
    rpm)
      echo "* $(LC_ALL=C date -u -d "$date" '+%a %b %d %Y') $maintainer - $version-1"
      entry "$version" "- " "  "
      ;;
  esac
  echo
done | sed '$ { /^$/d; }'
