#!/bin/sh
# Usage: tools/packages/lint.sh FILE.deb|FILE.rpm...
#
# Runs the distributions' own checks on each package: lintian on a .deb,
# rpmlint on a .rpm (with packaging/tavrin.rpmlintrc, -r), and fails when
# either reports any error or warning. What is meant is overridden, each
# with its reason beside it: for rpmlint in packaging/tavrin.rpmlintrc
# (what the portable design makes inevitable, and the spool directory's
# mode 1733), for lintian in packaging/lintian-overrides (that mode alone:
# the .deb packages are linked with Debian's libraries).
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/lib/usage.sh
. "$repo/tools/lib/usage.sh"
[ $# -ge 1 ] || usage
# (Debian 13's rpmlint needs rpm, which it does not depend on.)
"$repo/tools/install-deps.sh" lintian rpmlint rpm

. "$repo/tools/lib/checks.sh"

for f in "$@"; do
  label=$(basename "$f")
  case $f in
    *.deb)
      # (lintian says it should not run as root; it reads the file only.)
      if lintian --fail-on error,warning --tag-display-limit 0 "$f" \
        >"$scratch/lint" 2>&1; then
        grep -v 'running with root privileges' "$scratch/lint" >"$scratch/shown" || true
        if [ -s "$scratch/shown" ]; then
          fail "$label: lintian" "$scratch/shown"
        else
          ok "$label: lintian finds no error and no warning"
        fi
      else
        fail "$label: lintian" "$scratch/lint"
      fi
      ;;
    *.rpm)
      # Some filters serve one rpmlint only (2.4 on Debian 12, 2.7 on Debian
      # 13; packaging/tavrin.rpmlintrc says which): the other must not find
      # them unused.
      status=0
      rpmlint --ignore-unused-rpmlintrc -r "$repo/packaging/tavrin.rpmlintrc" "$f" \
        >"$scratch/lint" 2>&1 || status=$?
      if [ "$status" -eq 0 ] && grep -q ' 0 errors, 0 warnings' "$scratch/lint"; then
        ok "$label: rpmlint finds no error and no warning"
      else
        fail "$label: rpmlint (status $status)" "$scratch/lint"
      fi
      ;;
    *) fail "$label: neither a .deb nor a .rpm" ;;
  esac
done
echo "package-check (lint): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
