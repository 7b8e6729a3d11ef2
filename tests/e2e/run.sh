#!/bin/sh
# Runs one end-to-end test module. Where mount namespaces are available the
# module runs with a private, empty /tmp, so the program's token cache in
# /tmp/.tavrin is the test's own and the machine's is never touched. A
# checkout or build that itself lies under /tmp is mounted back into the
# private /tmp at the same path.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
cd "$here"
python=${PYTHON:-python3}
if [ "$(id -u)" -eq 0 ]; then
  unshare="unshare --mount --propagation private"
else
  unshare="unshare --mount --propagation private --map-root-user"
fi
if ! $unshare true 2>/dev/null; then
  exec "$python" -m unittest -v "$@"
fi

# shellcheck disable=SC2016
exec $unshare sh -c '
  set -eu
  here=$1 python=$2
  shift 2
  old=/run/tavrin-e2e-old-tmp
  [ -d /run ] && [ -w /run ] || old=/var/tmp/.tavrin-e2e-old-tmp
  mkdir -p "$old"
  mount --bind /tmp "$old"
  mount -t tmpfs -o mode=1777 tavrin-e2e-tmp /tmp
  for path in "$here" "${TAVRIN:-}"; do
    case $path in
      /tmp/?*)
        top=${path#/tmp/}
        top=${top%%/*}
        if [ ! -e "/tmp/$top" ]; then
          mkdir "/tmp/$top"
          mount --bind "$old/$top" "/tmp/$top"
        fi
        ;;
    esac
  done
  cd "$here"
  E2E_PRIVATE_TMP=1 exec "$python" -m unittest -v "$@"
' sh "$here" "$python" "$@"
