#!/bin/sh
# Usage: packaging/behind.sh BEHIND-FILE
#
# The part of BUILDINFO that names each library built in that is older
# than the newest version Debian listed when the file was built, from the
# "behind" file of packaging/notices.sh (KEY, VERSION, NEWEST, WHY,
# tab-separated): nothing when there is none. tools/rebuild-due.sh reports
# them as behind from the first day.
set -eu
[ -s "$1" ] || exit 0
echo
echo "Behind Debian's newest when built, and why:"
awk -F '\t' '{ printf "  %-20s %s, Debian listed %s: %s\n", $1, $2, $3, $4 }' "$1"
