#!/bin/sh
# Usage: (by tools/repo/check.sh, inside tools/isolate.sh, in the checkout)
#        sh tools/repo/checks/isolated.sh WORK-DIR VERSION PREV
#
# The checks of tools/repo/check.sh that need no network: the scratch root
# WORK-DIR/root gets /proc, /dev and the signed repositories
# (WORK-DIR/signed, read-only at /srv/tavrin-repo); the stand-in service
# runs on 127.0.0.1:8443, and its CA joins the root's trust store as an
# adopter's private CA does. Then the stages: apt.sh, dnf.sh, ansible.sh
# (sourced). The counts go to WORK-DIR/counts. The mounts and the stand-in
# go with the namespace and this script.
set -eu
repo=$(pwd)
work=$1 version=$2 prev=$3
root=$work/root
signed=$work/signed
[ "${E2E_PRIVATE_TMP:-}" = 1 ] || { echo "isolated.sh: run by tools/isolate.sh" >&2; exit 2; }

. "$repo/tools/lib/checks.sh"
standin_pid=
finish() {
  ! command -v dnf_stop_agents >/dev/null || dnf_stop_agents
  [ -z "$standin_pid" ] || { kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null || :; }
  echo "$passed $failed" >"$work/counts"
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 1' INT TERM

# in_root COMMAND...: COMMAND in the root, as root, with a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
say() { echo "== repo-check: $(($(date +%s) - ${REPO_CHECK_STARTED:-0})) s: $*" >&2; }

mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$root/srv/tavrin-repo"
mount --bind "$signed" "$root/srv/tavrin-repo"
mount -o remount,bind,ro "$root/srv/tavrin-repo"

# --- the stand-in, trusted as a private CA --------------------------------------------
standin=/tmp/repo-check-standin
mkdir -p "$standin"
python3 "$repo/tools/standin/standin.py" --state-dir "$standin/state" \
  --ready-file "$standin/ready" >"$standin/out" 2>&1 &
standin_pid=$!
waited=0
while [ ! -s "$standin/ready" ]; do
  if ! kill -0 "$standin_pid" 2>/dev/null || [ "$waited" -ge 1200 ]; then
    fail "the stand-in service did not start" "$standin/out"
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done
cp "$standin/state/ca.pem" "$root/usr/local/share/ca-certificates/tavrin-standin.crt"
in_root update-ca-certificates >"$scratch/ca.log" 2>&1 ||
  { fail "update-ca-certificates in the root" "$scratch/ca.log"; exit 1; }
# requests PATH: how many requests for PATH the stand-in has had.
requests() {
  grep -c "^\[conn [0-9]*\] [A-Z]* $1" "$standin/out" || :
}

# shellcheck source=tools/repo/checks/apt.sh
. "$repo/tools/repo/checks/apt.sh"
# shellcheck source=tools/repo/checks/dnf.sh
. "$repo/tools/repo/checks/dnf.sh"
# shellcheck source=tools/repo/checks/ansible.sh
. "$repo/tools/repo/checks/ansible.sh"
