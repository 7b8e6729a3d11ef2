#!/bin/sh
# tools/isolate.sh COMMAND [ARG]...: runs COMMAND in the working directory,
# inside the namespaces that the end-to-end tests (tests/e2e/run.sh), the
# burst benchmark and the demo run in:
#
#  - a mount namespace with a private, empty /tmp, so the program's token
#    cache in /tmp/.tavrin is the test's own and the machine's is never
#    touched. A working directory or a build ($TAVRIN) that itself lies
#    under /tmp is mounted back into the private /tmp at the same path.
#  - a network namespace that has nothing but loopback, and a resolv.conf
#    (with "hosts: files dns" in nsswitch.conf) that names a resolver on
#    127.0.0.1, where nothing listens: a name that is not in /etc/hosts
#    fails at once, for the C library's resolver and for c-ares alike, and
#    nothing is sent beyond loopback.
#
# COMMAND sees E2E_PRIVATE_TMP=1. Needs root, or unprivileged user
# namespaces. Where the namespaces cannot be made it stops with an error
# (exit status 1) rather than run against the machine's /tmp and network.
# It leaves nothing behind; otherwise it exits with COMMAND's status.
set -eu
here=$(pwd -P)
python=${PYTHON:-python3}
if [ "$(id -u)" -eq 0 ]; then
  unshare="unshare --mount --net --propagation private"
else
  unshare="unshare --mount --net --propagation private --map-root-user"
fi
if ! why=$($unshare true 2>&1); then
  cat >&2 <<EOF
isolate.sh: cannot make a private mount and network namespace${why:+ ($why)}.
The end-to-end tests and the demo run only inside one, so that they never
touch this machine's /tmp/.tavrin and send nothing beyond loopback. Run them
as root, or where unprivileged user namespaces are allowed.
EOF
  exit 1
fi

# A small file system, seen only in the namespace and lying outside /tmp,
# keeps a view of the real /tmp and the resolver settings mounted over the
# real ones. Its mount point is this run's own, and removed afterwards.
parent=/run
[ -d "$parent" ] && [ -w "$parent" ] || parent=/var/tmp
base=$(mktemp -d "$parent/tavrin-isolate.XXXXXX")
status=0
# shellcheck disable=SC2016
$unshare sh -c '
  set -eu
  here=$1 python=$2 base=$3
  shift 3
  fail() {
    echo "isolate.sh: $*; nothing runs without it." >&2
    exit 1
  }

  "$python" -c "
import fcntl, socket, struct
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    request = struct.pack(\"16sH22x\", b\"lo\", 0)
    flags = struct.unpack(\"16sH\", fcntl.ioctl(s, SIOCGIFFLAGS, request)[:18])[1]
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(\"16sH22x\", b\"lo\", flags | IFF_UP))
" || fail "cannot bring up loopback in the private network namespace"

  mount -t tmpfs -o mode=0755,size=1m tavrin-e2e-base "$base" ||
    fail "cannot mount a file system of its own at $base"
  old=$base/old-tmp
  mkdir "$old" "$base/etc"
  mount --bind /tmp "$old" || fail "cannot keep a view of /tmp at $old"
  mount -t tmpfs -o mode=1777 tavrin-e2e-tmp /tmp ||
    fail "cannot mount a private /tmp"

  # Where the system has no resolv.conf, the resolvers ask 127.0.0.1 anyway.
  printf "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n" \
    >"$base/etc/resolv.conf"
  if [ -e /etc/resolv.conf ]; then
    mount --bind "$base/etc/resolv.conf" /etc/resolv.conf ||
      fail "cannot mount a private /etc/resolv.conf"
  fi
  if [ -e /etc/nsswitch.conf ]; then
    sed "s/^hosts:.*/hosts: files dns/" /etc/nsswitch.conf \
      >"$base/etc/nsswitch.conf"
    mount --bind "$base/etc/nsswitch.conf" /etc/nsswitch.conf ||
      fail "cannot mount a private /etc/nsswitch.conf"
  fi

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
  E2E_PRIVATE_TMP=1 exec "$@"
' sh "$here" "$python" "$base" "$@" || status=$?
rmdir "$base" 2>/dev/null || true
exit "$status"
