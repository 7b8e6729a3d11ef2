#!/bin/sh
# Usage: tests/install_deps_waits.sh   (as root; changes the machine)
#
# tools/install-deps.sh waits for the package manager's lock, as held by
# another apt-get or by unattended upgrades, instead of failing at once.
#
# A helper takes /var/lib/dpkg/lock-frontend the way apt and dpkg do (an
# fcntl lock: flock(1) would not stop them) while install-deps.sh installs
# a small package that is missing (hello), which is removed again
# afterwards. The helper keeps the lock until install-deps.sh says that
# apt-get waits for it (or for 10 minutes, when it never does), however
# long the package lists' refresh before the install takes. The install
# must succeed, apt must have said it waited for the lock, and it must
# have finished only after the helper let go. Exits 77 (skipped) when not
# root or when the package is installed already.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
package=hello
lock=/var/lib/dpkg/lock-frontend

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps-waits: SKIP: needs root" >&2
  exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  echo "install-deps-waits: SKIP: $package is installed already" >&2
  exit 77
fi

scratch=$(mktemp -d)
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" &&
    apt-get -o DPkg::Lock::Timeout=600 remove -y -q "$package" >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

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
  kill -0 "$holder" 2>/dev/null || { echo "install-deps-waits: the helper got no lock" >&2; exit 1; }
  sleep 0.1
done

status=0
"$repo/tools/install-deps.sh" "$package" 2>"$scratch/err" || status=$?
finished_after_release=0
grep -q released "$scratch/holder" && finished_after_release=1
wait "$holder" || true
holder=

failed=0
check() {
  if [ "$1" -eq 1 ]; then echo "ok   - $2"; else echo "FAIL - $2"; failed=1; fi
}
check "$([ "$status" -eq 0 ] && echo 1 || echo 0)" \
  "install-deps.sh succeeded while the lock was held (status $status)"
check "$(grep -q "install-deps: Waiting for cache lock" "$scratch/err" && echo 1 || echo 0)" \
  "apt-get said it was waiting for the lock"
check "$finished_after_release" "install-deps.sh finished after the lock was let go"
check "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -c "ok installed")" \
  "$package is installed"
if [ "$failed" -ne 0 ]; then
  sed 's/^/       /' "$scratch/err" >&2
  exit 1
fi
