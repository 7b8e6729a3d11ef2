#!/bin/sh
# Usage: tools/with-private-tmp.sh COMMAND [ARG...]
#
# Runs COMMAND in a mount namespace of its own whose /tmp is a new, empty
# tmpfs, so that nothing it does under /tmp (tavrin's token cache in
# /tmp/.tavrin above all) touches the machine's /tmp or outlives it. When the
# working directory lies under /tmp, its top directory there is mounted back
# at the same path, so a checkout under /tmp keeps working.
#
# Needs root, or unprivileged user namespaces. Exits with status 125 and a
# message when the namespace cannot be made; otherwise with COMMAND's status.
set -eu

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
  unshare="unshare --mount --propagation private"
else
  unshare="unshare --mount --propagation private --map-root-user"
fi
if ! $unshare true 2>/dev/null; then
  echo "$0: cannot make a private /tmp here (mount namespaces need root or" \
    "unprivileged user namespaces)" >&2
  exit 125
fi

# Where the machine's /tmp stays reachable inside the namespace while the new
# one hides it: an empty directory outside /tmp, removed afterwards.
parent=/run
[ -d "$parent" ] && [ -w "$parent" ] || parent=/var/tmp
stash=$(mktemp -d "$parent/tavrin-tmp.XXXXXX")
status=0
# shellcheck disable=SC2016
$unshare sh -c '
  set -eu
  stash=$1
  shift
  mount --bind /tmp "$stash"
  mount -t tmpfs -o mode=1777 tavrin-private-tmp /tmp
  case $PWD in
    /tmp/?*)
      top=${PWD#/tmp/}
      top=${top%%/*}
      mkdir "/tmp/$top"
      mount --bind "$stash/$top" "/tmp/$top"
      ;;
  esac
  cd "$PWD"
  exec "$@"
' sh "$stash" "$@" || status=$?
rmdir "$stash" 2>/dev/null || true
exit "$status"
