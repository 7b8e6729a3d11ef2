#!/bin/sh
# Usage: tools/deb/upgrade-check.sh WORK-DIR DEB12 DEB13
#
# Shows what a Debian 12 host that installed tavrin from the apt repository
# gets when it is upgraded to Debian 13, with DEB12 and DEB13 (the amd64
# packages ~deb12 and ~deb13 of one release) in an unsigned repository made
# by tools/repo/apt.sh in WORK-DIR/repo, and a new minimal Debian 12 root in
# WORK-DIR/root (removed at the end):
#
#  1. the repository's entry written as the installation guide writes it,
#     its suite the root's own release (bookworm); tavrin installed: ~deb12;
#     a tavrin.ini, its link and a token cache file put in place;
#  2. the root's Debian sources switched to trixie, the repository's entry
#     left as it was, apt-get full-upgrade: tavrin stays installed, and its
#     version is said (the ~deb12 one: nothing moves it);
#  3. the entry's suite switched too: apt-get full-upgrade moves tavrin to
#     ~deb13 (a plain upgrade keeps it back: it depends on Debian 13's
#     libcurl4t64 and libssl3t64 in place of libcurl4 and libssl3), which
#     runs; the configuration and the cache are as they were.
#
# Exits 1 when a step fails. Needs root, mmdebstrap and the Debian archive
# that this machine's apt uses (tools/lib/debian-root.sh).
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
[ $# -eq 3 ] || usage
[ "$(id -u)" -eq 0 ] || { echo "upgrade-check: run as root (mmdebstrap, chroot)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
deb12=$2 deb13=$3
for f in "$deb12" "$deb13"; do
  [ -f "$f" ] || { echo "upgrade-check: no such file: $f" >&2; exit 2; }
done
say() { echo "== upgrade-check: $*" >&2; }
"$repo/tools/install-deps.sh" mmdebstrap util-linux
# shellcheck source=tools/lib/debian-root.sh
. "$repo/tools/lib/debian-root.sh"
mirror=
security=
debian_archives

say "the repository of $(basename "$deb12") and $(basename "$deb13") (tools/repo/apt.sh)"
rm -rf "$work/repo"
mkdir -p "$work/repo"
"$repo/tools/repo/apt.sh" "$work/repo" "$deb12" "$deb13"
root=$work/root
[ ! -e "$root" ] || remove_root "$root"
say "a new Debian 12 root (mmdebstrap bookworm)"
make_debian_root bookworm "$root" --include=ca-certificates >"$work/mmdebstrap.log" 2>&1 ||
  { tail -n 20 "$work/mmdebstrap.log" >&2; exit 1; }
mkdir -p "$root/srv/tavrin-repo" "$root/root/upgrade"
steps=$root/root/upgrade

# The steps, run in the root one after the other, leave what they found in
# /root/upgrade.
cat >"$steps/common.sh" <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive
version() { dpkg-query -W -f '${Version}' tavrin 2>/dev/null || true; }
# Every file of the configuration and the cache, with type, mode, owner,
# link target and contents.
snapshot() {
  find /etc/tavrin /tmp/.tavrin -printf '%p %y %m %u %g %l\n' | sort
  find /etc/tavrin /tmp/.tavrin -type f -exec sha256sum {} + | sort
}
EOF
# 1. The entry as the installation guide writes it (unsigned here:
# Trusted), tavrin installed, a host set up as the README says: a
# tavrin.ini and its link, and a token cache holding a file (its form does
# not matter: it is to be kept as it is).
cat >"$steps/1.sh" <<'EOF'
. /root/upgrade/common.sh
cat >/etc/apt/sources.list.d/tavrin.sources <<EOT
Types: deb
URIs: file:///srv/tavrin-repo/apt
Suites: $(. /etc/os-release && echo "$VERSION_CODENAME")
Components: main
Trusted: yes
EOT
apt-get -q update
apt-get -q -y install tavrin
install -d -m 0755 /etc/tavrin/root
ln -s /usr/bin/tavrin /etc/tavrin/root/tavrin
printf '[tavrin]\ncorpid = c\ncorpsecret = s\n' >/etc/tavrin/root/tavrin.ini
chmod 0600 /etc/tavrin/root/tavrin.ini
install -d -m 0700 /tmp/.tavrin
echo cached >/tmp/.tavrin/1000002
chmod 0600 /tmp/.tavrin/1000002
snapshot >/root/upgrade/before
version >/root/upgrade/1.version
EOF
# 2. The system's Debian sources switched to Debian 13, tavrin's entry
# left as it was.
cat >"$steps/2.sh" <<'EOF'
. /root/upgrade/common.sh
sed -i 's/\bbookworm\b/trixie/g' /etc/apt/sources.list
apt-get -q update
apt-get -q -y full-upgrade
. /etc/os-release
echo "$VERSION_CODENAME" >/root/upgrade/2.codename
version >/root/upgrade/2.version
EOF
# 3. tavrin's entry switched too, and the system upgraded once more: a
# full upgrade, since the 13 package depends on libcurl4t64 and libssl3t64
# in place of libcurl4 and libssl3, which a plain upgrade does not remove.
cat >"$steps/3.sh" <<'EOF'
. /root/upgrade/common.sh
sed -i 's/^Suites: bookworm$/Suites: trixie/' /etc/apt/sources.list.d/tavrin.sources
apt-get -q update
apt-get -q -y full-upgrade
version >/root/upgrade/3.version
status=0
/etc/tavrin/root/tavrin -h 2>/root/upgrade/h.err || status=$?
echo "$status" >/root/upgrade/h.status
snapshot >/root/upgrade/after
EOF

say "Debian 12 with the entry for its release; the system upgraded to 13; then the entry"
status=0
# (In a private mount namespace: the mounts go with it.)
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --pid --fork --propagation private sh -c '
  set -eu
  . "$1/tools/lib/debian-root.sh"
  mount_root "$2"
  mount --bind "$3" "$2/srv/tavrin-repo"
  for step in 1 2 3; do
    in_root "$2" "sh /root/upgrade/$step.sh"
  done
' sh "$repo" "$root" "$work/repo" >"$work/steps.log" 2>&1 || status=$?

v12=$(dpkg-deb -f "$deb12" Version)
v13=$(dpkg-deb -f "$deb13" Version)
found() { cat "$steps/$1" 2>/dev/null || true; }
passed=0
failed=0
# check MESSAGE CONDITION...: ok or FAIL, as the command CONDITION says.
check() {
  message=$1
  shift
  if "$@"; then
    echo "ok   - $message"
    passed=$((passed + 1))
  else
    echo "FAIL - $message"
    failed=$((failed + 1))
  fi
}
if [ "$status" -ne 0 ]; then
  tail -n 30 "$work/steps.log"
  check "the steps in the root (status $status; $work/steps.log)" false
fi
check "Debian 12, the entry for its release (bookworm): apt-get install tavrin takes $v12 (got: $(found 1.version))" \
  test "$(found 1.version)" = "$v12"
check "the system upgraded to Debian 13 ($(found 2.codename)), the entry left for bookworm: tavrin stays installed, at $(found 2.version)" \
  test "$(found 2.codename)" = trixie -a -n "$(found 2.version)"
check "the entry switched to trixie: apt-get full-upgrade moves tavrin to $v13 (got: $(found 3.version)), which runs (-h: $(found h.status))" \
  test "$(found 3.version)" = "$v13" -a "$(found h.status)" = 2
check "/etc/tavrin and the token cache are as they were before the upgrades" \
  cmp -s "$steps/before" "$steps/after"
[ "$failed" -gt 0 ] || remove_root "$root"
echo "upgrade-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
