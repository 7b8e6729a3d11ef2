#!/bin/sh
# Runs one end-to-end test module. Where mount namespaces are available the
# module runs with a private, empty /tmp, so the program's token cache in
# /tmp/.tavrin is the test's own and the machine's is never touched.
set -eu
cd "$(dirname "$0")"
python=${PYTHON:-python3}
if [ "$(id -u)" -eq 0 ]; then
  unshare="unshare --mount --propagation private"
else
  unshare="unshare --mount --propagation private --map-root-user"
fi
if $unshare true 2>/dev/null; then
  exec $unshare sh -c \
    'mount -t tmpfs -o mode=1777 tavrin-e2e-tmp /tmp && E2E_PRIVATE_TMP=1 exec "$@"' \
    sh "$python" -m unittest -v "$@"
fi
exec "$python" -m unittest -v "$@"
