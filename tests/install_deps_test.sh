#!/bin/sh
# Usage: tests/install_deps_test.sh   (as root; changes the machine)
#
# Two things tools/install-deps.sh must get right, shown with a small
# package (hello) that is missing at the start and removed again at the end:
#
# - A package installed for a foreign architecture only (hello:arm64, where
#   dpkg has one added) does not count as installed for the machine's own:
#   asked for hello, install-deps.sh installs hello:amd64.
# - It waits for the package manager's lock, as held by another apt-get or
#   by unattended upgrades, instead of failing at once. A helper takes
#   /var/lib/dpkg/lock-frontend the way apt and dpkg do (an fcntl lock:
#   flock(1) would not stop them) and keeps it until install-deps.sh says
#   that apt-get waits for it (or for 10 minutes, when it never does),
#   however long a refresh of the package lists before the install takes.
#   The install must succeed, and only after the helper let go.
#
# Exits 77 (skipped) when not root or when hello is installed already.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
package=hello
lock=/var/lib/dpkg/lock-frontend
native=$(dpkg --print-architecture)

installed_for() {
  dpkg-query -W -f='${Status}' "$package:$1" 2>/dev/null | grep -q "ok installed"
}
installed_any() {
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "ok installed"
}
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps-test: SKIP: needs root" >&2
  exit 77
fi
if installed_any; then
  echo "install-deps-test: SKIP: $package is installed already" >&2
  exit 77
fi

scratch=$(mktemp -d)
holder=
remove() {
  if installed_any; then
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q "$package:*" >/dev/null 2>&1
  fi
}
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  remove || true
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

failed=0
check() {
  if [ "$1" -eq 1 ]; then echo "ok   - $2"; else echo "FAIL - $2"; failed=1; fi
}
yes_if() { if "$@"; then echo 1; else echo 0; fi; }

# --- a foreign architecture's package is not the machine's own ---------------
foreign=$(dpkg --print-foreign-architectures | head -n 1)
if [ -z "$foreign" ]; then
  echo "skip - a foreign architecture's $package: dpkg has none added"
else
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "$package:$foreign" >"$scratch/foreign.log" 2>&1 || {
    cat "$scratch/foreign.log" >&2
    exit 1
  }
  status=0
  "$repo/tools/install-deps.sh" "$package" 2>"$scratch/err" || status=$?
  check "$(yes_if installed_for "$native")" \
    "with $package:$foreign installed, install-deps.sh $package installs $package:$native (status $status)"
  remove
fi

# --- waiting for the lock ----------------------------------------------------
# The helper writes "held" once it has the lock, and "released" just before
# it lets go.
: >"$scratch/err"
python3 - "$lock" "$scratch/holder" "$scratch/err" <<'EOF' &
import fcntl, sys, time
lock_path, state, err = sys.argv[1:]
with open(lock_path, "w") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    with open(state, "w") as f:
        f.write("held\n")
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        with open(err, errors="replace") as f:
            if "Waiting for cache lock" in f.read():
                break
        time.sleep(0.1)
    with open(state, "a") as f:
        f.write("released\n")
EOF
holder=$!
while ! grep -q held "$scratch/holder" 2>/dev/null; do
  kill -0 "$holder" 2>/dev/null || { echo "install-deps-test: the helper got no lock" >&2; exit 1; }
  sleep 0.1
done

status=0
"$repo/tools/install-deps.sh" "$package" 2>"$scratch/err" || status=$?
finished_after_release=$(yes_if grep -q released "$scratch/holder")
# A run that did not wait leaves the helper holding on.
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=

check "$(yes_if [ "$status" -eq 0 ])" \
  "install-deps.sh succeeded while the lock was held (status $status)"
check "$(yes_if grep -q "install-deps: Waiting for cache lock" "$scratch/err")" \
  "apt-get said it was waiting for the lock"
check "$finished_after_release" "install-deps.sh finished after the lock was let go"
check "$(yes_if installed_for "$native")" "$package:$native is installed"
if [ "$failed" -ne 0 ]; then
  sed 's/^/       /' "$scratch/err" >&2
  exit 1
fi
