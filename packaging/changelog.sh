#!/bin/sh
# Usage: packaging/changelog.sh debian|rpm MAINTAINER [CHANGELOG.md]
#
# Writes the package's changelog, made from CHANGELOG.md (default: the one
# beside this directory), on standard output: Debian's format for
# /usr/share/doc/tavrin/changelog.gz, or the .rpm's %changelog.
# Each "## VERSION (YYYY-MM-DD)" heading starts an entry, each "- " item
# becomes one of its items (its lines as they are, code marks dropped), a
# paragraph of its own becomes an item too, and a line ending in ":" (a
# group's title) is left out. The date of an entry is its heading's, at
# midnight UTC: the same bytes whenever it is made.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 debian|rpm MAINTAINER [CHANGELOG.md]" >&2; exit 2; }
format=$1
maintainer=$2
changelog=${3:-$(dirname "$0")/../CHANGELOG.md}
case $format in
  debian | rpm) ;;
  *) echo "changelog: format $format: debian or rpm" >&2; exit 2 ;;
esac

# The versions and their dates, one "VERSION DATE" a line, newest first.
versions=$(sed -n 's/^## \([0-9][^ ]*\) (\([0-9-]*\))$/\1 \2/p' "$changelog")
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

echo "$versions" | while read -r version date; do
  case $format in
    debian)
      echo "tavrin ($version) unstable; urgency=medium"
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
