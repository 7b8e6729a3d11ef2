# Sourced by the scripts that make minimal Debian roots and run commands in
# them (tools/check-fresh-debian.sh, tools/deb/release-builds.sh,
# tools/repo/check.sh): where the Debian archive is, how a root is made,
# mounted and removed. Needs root.
# shellcheck shell=sh

# host_sources: "URI SUITE" for every "deb" entry of this machine's apt
# sources, in both the one-line and the deb822 format.
host_sources() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        print $i, $(i + 1)
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush(   i, j, nu, ns, u, s) {
        if (types ~ /(^| )deb( |$)/ && enabled !~ /^[Nn][Oo]$/) {
          nu = split(uris, u, " "); ns = split(suites, s, " ")
          for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j]
        }
        types = uris = suites = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
      key == "types:" { types = $0 }
      key == "uris:" { uris = $0 }
      key == "suites:" { suites = $0 }
      key == "enabled:" { enabled = $0 }
      END { flush() }' "$f"
  done
}

# debian_archives: sets mirror and security, where they are empty, to the
# Debian archive and the security archive that this machine's apt uses
# (without a trailing slash). Returns 1, saying why, when it finds none.
debian_archives() {
  if [ -z "${mirror:-}" ] || [ -z "${security:-}" ]; then
    # shellcheck disable=SC1091
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    sources=$(host_sources)
    if [ -z "${mirror:-}" ] && [ -n "$codename" ]; then
      mirror=$(echo "$sources" |
        awk -v c="$codename" '$2 == c || $2 == c "-updates" { print $1; exit }')
    fi
    if [ -z "${security:-}" ]; then
      security=$(echo "$sources" | awk '$2 ~ /-security$/ { print $1; exit }')
    fi
  fi
  if [ -z "${mirror:-}" ]; then
    echo "found no Debian archive in this machine's apt sources" >&2
    return 1
  fi
  [ -n "${security:-}" ] || security=${mirror%/debian}/debian-security
  mirror=${mirror%/}
  security=${security%/}
}

# uri_host URI: the host part of a URI such as http://deb.debian.org/debian.
uri_host() {
  echo "$1" | sed -n 's,^[a-z+]*://\([^/:]*\).*,\1,p'
}

# make_debian_root SUITE ROOT [MMDEBSTRAP_OPTION...]: a new minimal root of
# SUITE (bookworm, trixie) at ROOT, made by mmdebstrap from $mirror and
# $security (debian_archives), with the suite, its updates and its
# security updates as apt sources; the options add to
# --variant=minbase (--include=..., --architectures=...).
make_debian_root() {
  suite=$1 root=$2
  shift 2
  mmdebstrap --variant=minbase "$@" "$suite" "$root" \
    "deb $mirror $suite main" \
    "deb $mirror $suite-updates main" \
    "deb $security $suite-security main"
}

# mount_root ROOT: inside a private mount namespace (unshare --mount
# --propagation private, with --pid --fork for proc), makes ROOT ready for
# chroot: the root bind-mounted onto itself, so that / is a mount point,
# then proc, sys, dev, a tmpfs /dev/shm and a tmpfs /tmp. The mounts go
# with the namespace.
mount_root() {
  mount --bind "$1" "$1"
  mount -t proc -o nosuid,nodev,noexec proc "$1/proc"
  mount --rbind /sys "$1/sys"
  mount --rbind /dev "$1/dev"
  if [ -d "$1/dev/shm" ]; then
    mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$1/dev/shm"
  fi
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$1/tmp"
}

# in_root ROOT COMMAND: runs the shell command COMMAND in ROOT (mounted by
# mount_root) as root, with a login's environment but for the variables
# named in KEEP_ENV (NAME=VALUE words) and nothing else of the caller's.
in_root() {
  # shellcheck disable=SC2086 # KEEP_ENV: one word each
  chroot "$1" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${KEEP_ENV:-} /bin/sh -c "$2"
}

# remove_root ROOT: removes ROOT, after making sure nothing is mounted below
# it (else says so and returns 1).
remove_root() {
  if awk -v r="$1" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo; then
    echo "something is still mounted under $1; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}
