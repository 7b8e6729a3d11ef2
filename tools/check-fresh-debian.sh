#!/bin/sh
# Usage: tools/check-fresh-debian.sh [options] [SUITE...]
#
# Tries the README's first two commands the way a newcomer meets them: on a
# brand-new minimal Debian root, as root, from a fresh clone.
#
# For each Debian release it makes a root with
#   mmdebstrap --variant=minbase --include=ca-certificates,sudo,mount,netbase
# from the archive the host's apt uses, points the root's resolver at
# loopback, clones the repository into /root/tavrin, and runs
# tools/demo.sh and then tools/test.sh there with chroot, inside a private
# mount and pid namespace (the root bind-mounted onto itself so that / is a
# mount point, then proc, sys, dev and a tmpfs /tmp). Both commands share
# that /tmp, as they would on one machine. It reports pass or fail and the
# time of each command, what each left in /tmp/.tavrin, what apt
# downloaded, and every line starting with "E: " or "W: " (apt's errors and
# warnings); the full output of each command goes to a log file.
#
# The root's /etc/resolv.conf says "nameserver 127.0.0.1", where nothing
# answers, so nothing that the commands run can look a name up. Apt still
# has to reach the archive: the archive's host names are looked up once on
# the host and written into the root's /etc/hosts, and that is the only
# name the root can resolve.
#
# Needs root, mmdebstrap, unshare and git on the host. Not run by CI: it
# downloads a few hundred MB per release and takes a while.
#
# Options:
#   -C, --repo DIR         repository to clone (default: this checkout)
#   -c, --commit REV       commit to test (default: HEAD of that repository)
#   -d, --roots DIR        where the roots and logs go
#                          (default: /var/tmp/tavrin-fresh)
#   -k, --keep             keep each root after the run (DIR/SUITE); without
#                          --reuse, a root left there earlier is replaced
#   -r, --reuse            run in the root kept at DIR/SUITE by an earlier
#                          --keep instead of making a new one; what that run
#                          installed stays installed, so this is no newcomer's
#                          machine (the clone is made anew)
#   -m, --mirror URL       the Debian archive (default: the host's apt source)
#   -s, --security URL     the security archive (default: the host's apt source)
#   -x, --run CMD          run CMD (a path in the repository, no arguments)
#                          instead of tools/demo.sh and tools/test.sh; may be
#                          given more than once
#   -h, --help             this text
#
# Exits 0 when every command passed in every suite and apt printed no E:/W:
# line, 1 otherwise, 2 on a usage error.
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/lib/usage.sh"

die() {
  echo "check-fresh-debian: $*" >&2
  exit 2
}

repo=$(cd "$(dirname "$0")/.." && pwd)
rev=HEAD
roots=/var/tmp/tavrin-fresh
keep=0
reuse=0
mirror=""
security=""
commands=""
while [ $# -gt 0 ]; do
  case $1 in
    -C | --repo) [ $# -ge 2 ] || die "$1 needs a value"; repo=$2; shift 2 ;;
    -c | --commit) [ $# -ge 2 ] || die "$1 needs a value"; rev=$2; shift 2 ;;
    -d | --roots) [ $# -ge 2 ] || die "$1 needs a value"; roots=$2; shift 2 ;;
    -m | --mirror) [ $# -ge 2 ] || die "$1 needs a value"; mirror=$2; shift 2 ;;
    -s | --security) [ $# -ge 2 ] || die "$1 needs a value"; security=$2; shift 2 ;;
    -x | --run)
      [ $# -ge 2 ] || die "$1 needs a value"
      case $2 in '' | *[!A-Za-z0-9_./-]*) die "not a path in the repository: $2" ;; esac
      commands="$commands $2"
      shift 2
      ;;
    -k | --keep) keep=1; shift ;;
    -r | --reuse) reuse=1; shift ;;
    -h | --help) usage_asked ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
suites=${*:-bookworm trixie}
for suite in $suites; do
  case $suite in
    '' | *[!a-z0-9-]*) die "not a suite name: $suite" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "run as root (mmdebstrap, mounts and chroot need it)"
for tool in mmdebstrap unshare chroot git getent; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed"
done
sha=$(git -C "$repo" rev-parse --verify -q "$rev^{commit}") ||
  die "$rev is not a commit in $repo"
mkdir -p "$roots"
roots=$(cd "$roots" && pwd -P)

# --- the archive --------------------------------------------------------------
# shellcheck source=tools/lib/debian-root.sh
. "$repo/tools/lib/debian-root.sh"
debian_archives || die "give --mirror (and --security)"

# --- one suite -------------------------------------------------------------------
# The commands run in the root, from the clone, with a login's environment.
commands=${commands:-tools/demo.sh tools/test.sh}

# Runs the commands inside the root in a private mount and pid namespace;
# each command's output goes to LOGDIR/NAME.log and its status and seconds
# to LOGDIR/results. The mounts go away with the namespace.
run_in_root() {
  root=$1 logdir=$2
  # shellcheck disable=SC2016,SC2086
  unshare --mount --pid --fork --propagation private -- sh -c '
    set -eu
    root=$1 logdir=$2 lib=$3
    shift 3
    . "$lib"
    mount_root "$root"
    for cmd in "$@"; do
      name=$(basename "$cmd" .sh)
      echo "   $cmd ..." >&2
      start=$(date +%s)
      status=0
      in_root "$root" "cd /root/tavrin && exec $cmd" \
        </dev/null >"$logdir/$name.log" 2>&1 || status=$?
      end=$(date +%s)
      echo "$cmd $status $((end - start))" >>"$logdir/results"
      # What the command left in the token cache.
      ls -A "$root/tmp/.tavrin" >"$logdir/$name.cache" 2>/dev/null || true
    done
  ' sh "$root" "$logdir" "$repo/tools/lib/debian-root.sh" $commands # one word per command
}

# Prints a duration in seconds as 1h02m03s / 2m03s / 3s.
duration() {
  s=$1
  if [ "$s" -ge 3600 ]; then
    printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif [ "$s" -ge 60 ]; then
    printf '%dm%02ds' $((s / 60)) $((s % 60))
  else
    printf '%ds' "$s"
  fi
}

# Sum of the sizes of the files matching a find expression under a directory,
# in MB.
megabytes() {
  dir=$1
  shift
  find "$dir" "$@" -printf '%s\n' 2>/dev/null |
    awk '{ n += $1 } END { printf "%.1f", n / 1000000 }'
}

summary=$roots/summary.txt
: >"$summary"
failed=0

check_suite() {
  suite=$1
  root=$roots/$suite
  logdir=$roots/$suite-logs
  rm -rf "$logdir"
  mkdir -p "$logdir"
  : >"$logdir/results"
  echo "== $suite" >&2

  if [ "$reuse" -eq 1 ] && [ -d "$root/etc/apt" ]; then
    echo "   reusing the kept root $root" >&2
    made="reused $root"
  else
    [ ! -e "$root" ] || remove_root "$root" || return 1
    echo "   mmdebstrap $suite from $mirror (log: $logdir/mmdebstrap.log)" >&2
    start=$(date +%s)
    if ! make_debian_root "$suite" "$root" \
      --include=ca-certificates,sudo,mount,netbase >"$logdir/mmdebstrap.log" 2>&1; then
      tail -n 20 "$logdir/mmdebstrap.log" >&2
      echo "$suite: mmdebstrap FAILED (log: $logdir/mmdebstrap.log)" >>"$summary"
      return 1
    fi
    made="made in $(duration $(($(date +%s) - start))) from $mirror and $security"
  fi

  # The resolver points at loopback, where nothing answers; only the
  # archive's hosts resolve, through /etc/hosts.
  echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
  sed -i '/# the archive, for apt (check-fresh-debian)$/d' "$root/etc/hosts"
  for host in $(uri_host "$mirror") $(uri_host "$security"); do
    grep -q -E "[[:space:]]${host}([[:space:]]|\$)" "$root/etc/hosts" && continue
    addr=$(getent ahostsv4 "$host" | awk '{ print $1; exit }')
    [ -n "$addr" ] || addr=$(getent ahosts "$host" | awk '{ print $1; exit }')
    if [ -z "$addr" ]; then
      echo "$suite: cannot resolve $host on the host" >>"$summary"
      return 1
    fi
    printf '%s\t%s\t# the archive, for apt (check-fresh-debian)\n' \
      "$addr" "$host" >>"$root/etc/hosts"
  done

  # A fresh clone of the commit under test, made from outside (minbase has
  # no git).
  rm -rf "$root/root/tavrin"
  if ! git clone -q --no-hardlinks --no-checkout "$repo" "$root/root/tavrin" ||
    ! git -C "$root/root/tavrin" -c advice.detachedHead=false checkout -q "$sha"; then
    echo "$suite: could not clone $repo at $sha" >>"$summary"
    return 1
  fi

  run_in_root "$root" "$logdir" || true

  {
    echo "$suite: root $made; commit $(git -C "$repo" log -1 --format='%h %s' "$sha")"
    while read -r cmd status seconds; do
      if [ "$status" -eq 0 ]; then
        verdict=pass
      else
        verdict="FAIL (exit $status)"
        failed=1
      fi
      name=$(basename "$cmd" .sh)
      printf '  %-14s %-16s %8s   log: %s\n' "$cmd" "$verdict" \
        "$(duration "$seconds")" "$logdir/$name.log"
      if [ -s "$logdir/$name.cache" ]; then
        echo "    left in /tmp/.tavrin: $(paste -s -d " " "$logdir/$name.cache")"
      fi
    done <"$logdir/results"
    if [ "$(wc -l <"$logdir/results")" -ne "$(echo "$commands" | wc -w)" ]; then
      echo "  (not every command ran)"
      failed=1
    fi
    debs=$(find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' | wc -l)
    echo "  apt downloaded: $debs packages, $(megabytes "$root/var/cache/apt/archives" \
      -maxdepth 1 -name '*.deb') MB; package lists $(megabytes "$root/var/lib/apt/lists" \
      -maxdepth 1 -type f) MB; root now $(du -sm "$root" | cut -f1) MB"
    for cmd in $commands; do
      cat "$logdir/$(basename "$cmd" .sh).log" 2>/dev/null || true
    done | grep -E '^(E|W): ' >"$logdir/apt-lines" || true
    if [ -s "$logdir/apt-lines" ]; then
      echo "  apt E:/W: lines:"
      sed 's/^/    /' "$logdir/apt-lines"
      failed=1
    else
      echo "  apt E:/W: lines: none"
    fi
  } >>"$summary"

  if [ "$keep" -eq 1 ]; then
    echo "  root kept in $root" >>"$summary"
  else
    remove_root "$root"
  fi
}

for suite in $suites; do
  check_suite "$suite" || failed=1
done
echo >&2
cat "$summary"
exit "$failed"
