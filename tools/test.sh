#!/bin/sh
# Installs what the tests need, then builds and runs every test three times:
# with warnings as errors, against the portable static build, and under
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer; checks the
# Debian package, and runs the fuzzers briefly. README.md, "Tests", says more.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh \
  cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev \
  nlohmann-json3-dev libgtest-dev openssl python3 util-linux mount \
  ca-certificates file time systemd
# The monitoring daemons that run the examples (tests/e2e/test_examples.py).
tools/install-deps.sh --optional nagios4-core monit

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  dir=$1
  shift
  echo "== $dir: configure and build" >&2
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: test" >&2
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== package: build the Debian package and run it from a scratch root" >&2
tools/package-check.sh build/ci
# Every test once more against the portable flavour: one static executable
# with its own HTTPS-only libcurl, OpenSSL and C library.
echo "== portable: build the static executable and test it" >&2
tools/build-portable.sh build/portable -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Every test, the end-to-end runs of the program included, under ASan,
# LeakSanitizer and UBSan: a leak or an error fails the run it happens in.
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
echo "== fuzz: every parser briefly, under ASan and UBSan" >&2
tools/fuzz.sh 15
echo "== all tests passed" >&2
