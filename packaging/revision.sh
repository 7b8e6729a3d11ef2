#!/bin/sh
# Usage: packaging/revision.sh SOURCE_DIR
#
# Prints the commit that the source tree SOURCE_DIR is: git's full commit
# id when SOURCE_DIR is the top of a git checkout, followed by ", with
# uncommitted changes" when a tracked file differs from that commit; else
# "unknown" (a tree unpacked from an archive, even inside another
# checkout; no git; a checkout without a commit or that git will not
# read). BUILDINFO names it (packaging/notices.sh, tools/portable/package.sh),
# and so does the program's -version (packaging/revision-header.cmake).
# Takes no lock of git's, so that a build beside git's own work never
# makes that work fail.
set -u
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
dir=$1
export GIT_OPTIONAL_LOCKS=0
if prefix=$(git -C "$dir" rev-parse --show-prefix 2>/dev/null) &&
  [ -z "$prefix" ] &&
  revision=$(git -C "$dir" rev-parse --verify -q HEAD 2>/dev/null); then
  git -C "$dir" diff --quiet HEAD -- 2>/dev/null
  # (1: there are differences; another status says nothing of them.)
  [ $? -ne 1 ] || revision="$revision, with uncommitted changes"
else
  revision=unknown
fi
echo "$revision"
