#!/bin/sh
# Usage: tools/test.sh [--quick] [--no-cache]
#
# Installs what the tests need, checks every shell script with shellcheck,
# then builds and runs every test five times:
# with warnings as errors, against the portable static build, against the
# portable builds for 64-bit ARM and for 32-bit ARM (armhf, with a 64-bit
# time_t) under the emulators qemu-aarch64-static and qemu-arm-static, and
# under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer;
# checks the Debian packages (amd64, and arm64 and armhf cross-built
# against Debian's libraries of those architectures, run under the
# emulators with a few end-to-end cases) and the three .rpm packages, and
# runs lintian and rpmlint on them; checks the apt and RPM repositories and
# the Ansible playbook in a scratch Debian root (tools/repo/check.sh) and
# tools/rebuild-due.sh; checks that the x86-64
# portable file and its tarball are the same bytes when built in another
# directory; checks install-deps.sh (a foreign architecture's package is
# not the machine's own; it waits for the package manager's lock), and runs
# the fuzzers briefly. doc/testing.md says more.
#
# The static libraries that the portable builds make (OpenSSL, curl,
# c-ares, googletest) are kept between runs in /var/cache/tavrin-build, or
# the directory TAVRIN_BUILD_CACHE names, each under a name of its own for
# everything that made it (tools/portable/libs.sh); rm -rf that directory
# to clear it. --no-cache builds them in the build directories instead.
#
# --quick installs what the normal build and its tests need, builds it
# with warnings as errors (build/ci) and runs its unit and end-to-end
# tests: the first steps of the whole command, and nothing more.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib/usage.sh
. tools/lib/usage.sh

quick=
cache=${TAVRIN_BUILD_CACHE:-/var/cache/tavrin-build}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --no-cache) cache= ;;
    -h | --help) usage_asked ;;
    *) usage ;;
  esac
  shift
done

# What the normal build and its tests need; the whole command needs more.
needs="cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libgtest-dev openssl python3 util-linux mount
  ca-certificates file time systemd git"
if [ -n "$quick" ]; then
  # shellcheck disable=SC2086 # one word each
  tools/install-deps.sh $needs
else
  # shellcheck disable=SC2086 # one word each
  tools/install-deps.sh $needs shellcheck lintian rpmlint
fi
jobs=$(nproc 2>/dev/null || echo 2)
# Every build here is for the stand-in service the tests start
# (tools/standin): its address is compiled in.
standin=127.0.0.1:8443

run_suite() {
  dir=$1
  shift
  echo "== $dir: configure and build" >&2
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DSERVICE_HOST="$standin" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: test" >&2
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

if [ -n "$quick" ]; then
  run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "== quick: the normal build's tests passed (tools/test.sh runs them all)" >&2
  exit 0
fi

# The monitoring daemons that run the examples (tests/e2e/test_examples_*.py).
tools/install-deps.sh --optional nagios4-core monit

echo "== shellcheck: every shell script, the examples first" >&2
tools/shellcheck.sh
echo "== usage: every script's usage is its header, naming it" >&2
tests/usage_test.sh
echo "== portable libraries: kept, reused and built again as their stamps say; a cache shared safely" >&2
tests/portable_libs_test.sh

run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== package: build the Debian package and run it from a scratch root" >&2
tools/deb/check-build.sh build/ci
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/ci/CMakeCache.txt)
deb_version=$(sed -n 's/^TAVRIN_DEB_VERSION:[A-Z]*=//p' build/ci/CMakeCache.txt)
# Every test once more against the portable flavour: one static executable
# with its own HTTPS-only libcurl, OpenSSL and C library. The builds for
# each processor share the source packages they fetch (build/sources).
# portable ARGS...: tools/portable/build.sh with those sources and the
# cache of the libraries it builds.
portable() {
  tools/portable/build.sh ${cache:+--cache "$cache"} --sources build/sources "$@"
}
echo "== portable: build the static executable and test it" >&2
portable build/portable -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVICE_HOST="$standin"
rpms=build/portable/tavrin-$version-1.$(uname -m).rpm
tarballs=build/portable/tavrin-$version-linux-$(uname -m).tar.gz
# The same source, libraries and options in another directory make the same
# bytes: the program, the tarball and the .rpm (the libraries are shared).
echo "== portable: build again in another directory; the same bytes" >&2
portable --libs build/portable build/portable-again \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVICE_HOST="$standin"
for f in tavrin "tavrin-$version-linux-$(uname -m).tar.gz" "tavrin-$version-1.$(uname -m).rpm"; do
  if ! cmp "build/portable/$f" "build/portable-again/$f"; then
    echo "== portable: build/portable/$f and build/portable-again/$f differ" >&2
    exit 1
  fi
done
echo "== portable: the program, the tarball and the .rpm are the same bytes in both" >&2
debs=
# And for 64-bit and 32-bit ARM: cross-compiled, and run by Debian's
# user-mode emulator, the unit tests and every end-to-end case that
# emulation can show (the others are listed as skipped, with the reason).
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  echo "== portable arm64: cross-build the static executable and test it under qemu-aarch64-static" >&2
  portable --arch arm64 build/portable-arm64 \
    -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSERVICE_HOST="$standin"
  echo "== portable armhf: cross-build the static executable (64-bit time_t) and test it under qemu-arm-static" >&2
  portable --arch armhf build/portable-armhf \
    -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSERVICE_HOST="$standin"
  rpms="$rpms build/portable-arm64/tavrin-$version-1.aarch64.rpm
    build/portable-armhf/tavrin-$version-1.armv7hl.rpm"
  tarballs="$tarballs build/portable-arm64/tavrin-$version-linux-aarch64.tar.gz
    build/portable-armhf/tavrin-$version-linux-armv7l.tar.gz"
  # The Debian packages for 64-bit and 32-bit ARM: the normal build,
  # cross-compiled against Debian's libcurl and OpenSSL of each
  # architecture (installed beside this machine's through multiarch).
  for arch in arm64 armhf; do
    echo "== deb $arch: cross-build the Debian package against Debian's $arch libraries" >&2
    tools/deb/build.sh --arch "$arch" "build/deb-$arch" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVICE_HOST="$standin"
    debs="$debs build/deb-$arch/tavrin_${deb_version}_$arch.deb"
  done
else
  echo "== portable arm64 and armhf: SKIPPED: the cross builds run on amd64 machines" >&2
fi
echo "== rpm: install each .rpm into a scratch RPM root, verify, run, remove" >&2
# shellcheck disable=SC2086
tools/rpm/check.sh $rpms
if [ -n "$debs" ]; then
  echo "== deb: install each ARM .deb into an empty root, verify, run under the emulator (a few end-to-end cases), purge; files as in the amd64 one" >&2
  # shellcheck disable=SC2086
  tools/deb/check.sh --like "build/ci/package-check/tavrin_${deb_version}_amd64.deb" $debs
fi
echo "== lint: lintian on each .deb, rpmlint on each .rpm: no error, no warning" >&2
# shellcheck disable=SC2086
tools/packages/lint.sh "build/ci/package-check/tavrin_${deb_version}_amd64.deb" $debs $rpms
echo "== repositories: apt, dnf and the Ansible playbook in a scratch Debian root, with a throwaway key; rebuild-due" >&2
# shellcheck disable=SC2086
tools/repo/check.sh build/repo-check "build/ci/package-check/tavrin_${deb_version}_amd64.deb" $rpms
# rebuild-due on a release of one file of each kind made above.
# shellcheck disable=SC2086
tests/rebuild_due_test.sh $tarballs $rpms \
  "build/ci/package-check/tavrin_${deb_version}_amd64.deb" $debs
echo "== install-deps: the machine's own architecture; waits for the package manager's lock" >&2
status=0
tests/install_deps_test.sh || status=$?
case $status in
  0) ;;
  77) echo "== install-deps: SKIPPED (see above)" >&2 ;;
  *) exit "$status" ;;
esac
# Every test, the end-to-end runs of the program included, under ASan,
# LeakSanitizer and UBSan: a leak or an error fails the run it happens in.
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
echo "== fuzz: every parser briefly, under ASan and UBSan" >&2
tools/fuzz.sh 15
echo "== all tests passed" >&2
