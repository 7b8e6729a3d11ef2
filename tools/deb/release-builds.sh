#!/bin/sh
# Usage: (in /tmp/tavrin-release) sh source/tools/deb/release-builds.sh HOST SUITE...
#
# The Debian packages of a release, made by tools/release.sh inside its
# private mount namespace, where the release's build directory is
# /tmp/tavrin-release, holding the commit's clone in source/. For each
# SUITE (bookworm, trixie), in a root of that Debian release made for it:
#
#  1. roots/SUITE-build: a minimal root (mmdebstrap --variant=minbase, the
#     architectures amd64, arm64 and armhf), in which tools/deb/build.sh
#     installs what it needs with apt-get and builds the package of each
#     architecture for the service at HOST (Release), linked with that
#     release's libcurl and OpenSSL of the architecture: natively for
#     amd64, cross-compiled for arm64 and armhf. The clone is mounted at
#     /tmp/tavrin-release/source there, and the builds go to
#     /tmp/tavrin-release/deb-ARCH there (deb-SUITE/deb-ARCH here): fixed
#     paths, so that two runs make the same bytes.
#  2. roots/SUITE-install: another minimal root, with nothing installed but
#     minbase. Each package is installed there with apt-get install ./FILE,
#     which pulls its dependencies from the archive (an ARM one's through
#     multiarch), the program is run (-h; an ARM one under the user-mode
#     emulator qemu-aarch64-static or qemu-arm-static, copied into the
#     root), and the package is purged again with what it pulled in.
#
# Then, with the amd64 packages of both, a Debian 12 root that installed
# the ~deb12 one from the apt repository is upgraded to Debian 13, and takes
# the ~deb13 one once the repository's entry names trixie
# (tools/deb/upgrade-check.sh).
#
# The packages are copied into out/; each step's output goes to
# logs/deb-SUITE-STEP.log, and a failure shows its end. The roots are
# removed afterwards. Needs root, mmdebstrap and qemu-user-static, and
# the archive that this machine's apt uses (tools/lib/debian-root.sh).
set -eu

host=$1
shift
top=/tmp/tavrin-release
src=$top/source
[ "$(pwd -P)" = "$top" ] || { echo "release-builds: run in $top" >&2; exit 2; }
# shellcheck source=tools/lib/release-step.sh
. "$src/tools/lib/release-step.sh"
# shellcheck source=tools/lib/debian-root.sh
. "$src/tools/lib/debian-root.sh"
mirror=
security=
debian_archives
mkdir -p "$top/out" "$top/logs" "$top/roots"

# new_root SUITE ROOT: a minimal root of SUITE that knows the three
# architectures, with its package lists kept for apt-get.
new_root() {
  [ ! -e "$2" ] || remove_root "$2"
  make_debian_root "$1" "$2" --architectures=amd64,arm64,armhf \
    --include=ca-certificates --skip=cleanup/apt/lists
}

# usage_of ROOT: what apt fetched for ROOT (the packages installed there,
# by their sizes in the archive, and the package lists) and what ROOT
# holds on disk.
usage_of() {
  # shellcheck disable=SC2016 # expanded in the root
  packages=$(chroot "$1" sh -c 'dpkg-query -W -f "\${Package}:\${Architecture}=\${Version}\n" |
    xargs apt-cache show --no-all-versions 2>/dev/null |
    awk "/^Size:/ { s += \$2; n++ } END { printf \"%d packages, %.0f MB\", n, s / 1e6 }"')
  echo "$packages and $(du -sm "$1/var/lib/apt/lists" | cut -f1) MB of package lists" \
    "fetched; $(du -sm --one-file-system "$1" | cut -f1) MB on disk"
}

# build_in ROOT OUT: tools/deb/build.sh for each architecture in ROOT, in a
# private mount and pid namespace, the clone at $src and OUT at $top there.
build_in() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --pid --fork --propagation private sh -c '
    set -eu
    . "$1/tools/lib/debian-root.sh"
    root=$2 out=$3 top=$4 host=$5
    mount_root "$root"
    mkdir -p "$root$top"
    mount --bind "$out" "$root$top"
    mkdir -p "$root$top/source"
    mount --bind "$1" "$root$top/source"
    for arch in amd64 arm64 armhf; do
      KEEP_ENV="SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8" \
        in_root "$root" "umask 022 && cd $top &&
          source/tools/deb/build.sh --arch $arch deb-$arch \
            -DSERVICE_HOST=$host -DCMAKE_BUILD_TYPE=Release"
    done
  ' sh "$src" "$1" "$2" "$top" "$host"
}

# install_in ROOT DEB...: each DEB installed with apt-get in ROOT, run, and
# purged.
install_in() {
  root=$1
  shift
  mkdir -p "$root/var/tmp/debs"
  cp "$@" "$root/var/tmp/debs/"
  for emulator in qemu-aarch64-static qemu-arm-static; do
    cp "$(command -v "$emulator")" "$root/usr/bin/"
  done
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --pid --fork --propagation private sh -c '
    set -eu
    . "$1/tools/lib/debian-root.sh"
    root=$2
    shift 2
    mount_root "$root"
    for deb in "$@"; do
      file=/var/tmp/debs/$(basename "$deb")
      arch=$(dpkg-deb -f "$deb" Architecture)
      case $arch in
        arm64) run=qemu-aarch64-static ;;
        armhf) run=qemu-arm-static ;;
        *) run= ;;
      esac
      echo "--- $file"
      in_root "$root" "export DEBIAN_FRONTEND=noninteractive &&
        apt-get install -y -q --no-install-recommends $file &&
        dpkg-query -W -f '"'"'\${Package}:\${Architecture} \${Version}\n'"'"' tavrin"
      status=0
      in_root "$root" "$run /usr/bin/tavrin -h" 2>"$root/var/tmp/h.err" || status=$?
      cat "$root/var/tmp/h.err"
      if [ "$status" -ne 2 ] || ! grep -q "^Usage of " "$root/var/tmp/h.err"; then
        echo "the installed $(basename "$deb") did not run: tavrin -h exited with $status" >&2
        exit 1
      fi
      echo "tavrin -h${run:+ (under $run)}: exit status 2, usage listed"
      in_root "$root" "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove tavrin"
    done
  ' sh "$src" "$root" "$@"
}

for suite in "$@"; do
  out=$top/deb-$suite
  rm -rf "$out"
  mkdir -p "$out"
  say "the Debian packages for $suite: a root to build in (mmdebstrap $suite)"
  step "deb-$suite-root" new_root "$suite" "$top/roots/$suite-build"
  say "the Debian packages for $suite: amd64, arm64 and armhf (tools/deb/build.sh in that root)"
  step "deb-$suite-build" build_in "$top/roots/$suite-build" "$out"
  say "the $suite build root: $(usage_of "$top/roots/$suite-build")"
  remove_root "$top/roots/$suite-build"
  set -- "$out"/deb-*/tavrin_*.deb
  if [ $# -ne 3 ]; then
    echo "release: the builds for $suite made $# packages, not 3: $*" >&2
    exit 1
  fi
  say "the Debian packages for $suite: installed with apt-get into a new $suite root, run there"
  step "deb-$suite-install-root" new_root "$suite" "$top/roots/$suite-install"
  step "deb-$suite-install" install_in "$top/roots/$suite-install" "$@"
  say "the $suite install root: $(usage_of "$top/roots/$suite-install")"
  remove_root "$top/roots/$suite-install"
  cp "$@" "$top/out/"
done

# A Debian 12 host upgraded to Debian 13, with the amd64 packages of both.
deb12=$(ls "$top"/out/tavrin_*~deb12_amd64.deb 2>/dev/null || true)
deb13=$(ls "$top"/out/tavrin_*~deb13_amd64.deb 2>/dev/null || true)
if [ -n "$deb12" ] && [ -n "$deb13" ]; then
  say "a Debian 12 host upgraded to 13: the entry for its release, then switched (tools/deb/upgrade-check.sh)"
  step deb-upgrade sh "$src/tools/deb/upgrade-check.sh" "$top/roots/upgrade" "$deb12" "$deb13"
fi
