#!/bin/sh
# Usage: tests/portable_libs_test.sh
#
# tools/portable/libs.sh, which decides where the portable build keeps a
# library it builds and whether to build it again, with a cache in a
# scratch directory and, for the build, one that writes a file:
#
#  1. built once, then reused, from another libraries directory too (another
#     checkout); built again, beside the first, when what it is built from
#     changes: the options, a script that builds it, the source package;
#  2. what a build that died left (no stamp) is built again, from nothing;
#  3. a second run that wants the entry another run is building waits for
#     it, then uses it without building;
#  4. without a cache, the library is built in the libraries directory,
#     never in a cache entry that the directory linked to.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib/checks.sh"

# What tools/portable/build.sh sets, for a repository, sources and a
# cache of the test's own.
arch=amd64
cross_prefix=
repo=$scratch/repo
sources=$scratch/sources
cache=$scratch/cache
libs=$scratch/checkout-1/libs
say() { echo "$*" >>"$scratch/said"; }
mkdir -p "$repo/tools/portable" "$sources/openssl/download" "$libs" "$cache"
echo "# fetches" >"$repo/tools/portable/sources.sh"
echo "# builds" >"$repo/tools/portable/openssl.sh"
echo "Version: 3.0.1-1" >"$sources/openssl/download/openssl_3.0.1-1.dsc"
# shellcheck source=tools/portable/libs.sh
. "$here/tools/portable/libs.sh"

# build WANTED: the build of "openssl" from WANTED, as the portable build's
# stages do it; prints "built" or "reused".
build() {
  if built_here openssl "$1" tools/portable/openssl.sh; then
    echo reused
    return 0
  fi
  mkdir -p "$dir/root"
  echo "$1" >"$dir/root/libssl.a"
  lib_built openssl
  echo built
}
# entry: the entry LIBS/openssl links to.
entry() { readlink "$libs/openssl"; }
entries() { find "$cache/openssl" -mindepth 1 -maxdepth 1 -type d | wc -l; }

# expect LABEL WANTED OUTCOME ENTRIES: a build in the cache does OUTCOME
# (built, reused), after which the cache holds ENTRIES entries, LIBS/openssl
# links to one holding what WANTED made, and the lock on it is free.
expect() {
  got=$(build "$2")
  if [ "$got" = "$3" ] && [ "$(entries)" -eq "$4" ] &&
    [ "$(cat "$libs/openssl/root/libssl.a")" = "$2" ] &&
    case $(entry) in "$cache/openssl/amd64-"*) true ;; *) false ;; esac &&
    flock -n "$(entry).lock" true; then
    ok "$1: $3, $4 entries"
  else
    ls -lR "$cache" "$libs" >"$scratch/listing" 2>&1
    fail "$1: $got, $(entries) entries, not $3 and $4" "$scratch/listing"
  fi
}

expect "first build" "-O2" built 1
first=$(entry)
expect "the same again" "-O2" reused 1
libs=$scratch/checkout-2/libs
mkdir -p "$libs"
expect "the same from another checkout" "-O2" reused 1
expect "other options" "-Os" built 2
echo "# builds, changed" >"$repo/tools/portable/openssl.sh"
expect "the build script changed" "-Os" built 3
echo "Files: changed" >>"$sources/openssl/download/openssl_3.0.1-1.dsc"
expect "the source package changed, under the same name" "-Os" built 4
if [ "$(cat "$first/root/libssl.a")" = "-O2" ]; then
  ok "the entries of other stamps stay as they were"
else
  fail "the first entry changed"
fi

# 2. A build that died after it began: its entry has no stamp.
(built_here openssl "-Og" tools/portable/openssl.sh || true
  mkdir -p "$dir/root" && echo half >"$dir/root/half.o")
expect "after a build that died" "-Og" built 5
if [ -e "$libs/openssl/root/half.o" ]; then
  fail "the entry keeps what the build that died left"
else
  ok "the entry holds nothing of the build that died"
fi

# 3. Run A takes the entry and holds it until told; run B wants the same.
mkfifo "$scratch/go"
(if built_here openssl "-O3" tools/portable/openssl.sh; then exit 1; fi
  echo holds >"$scratch/a-holds"
  read -r _ <"$scratch/go"
  mkdir -p "$dir/root" && echo "-O3" >"$dir/root/libssl.a"
  lib_built openssl) &
a=$!
# await FILE PATTERN: until FILE holds a line matching PATTERN, for at most
# a minute (each step here takes a fraction of a second).
await() {
  tries=0
  until grep -q "$2" "$1" 2>/dev/null || [ "$tries" -ge 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}
await "$scratch/a-holds" holds
: >"$scratch/said"
(build "-O3" >"$scratch/b.out") &
b=$!
await "$scratch/said" "^waiting for another run that builds openssl"
echo go >"$scratch/go"
wait "$a" || true
wait "$b" || true
if grep -q "^waiting" "$scratch/said" && [ "$(cat "$scratch/b.out")" = reused ] &&
  [ "$(cat "$libs/openssl/root/libssl.a")" = "-O3" ]; then
  ok "a run that wants the entry another builds waits for it, then uses it"
else
  fail "the second run: $(cat "$scratch/b.out"), having said" "$scratch/said"
fi

# 4. Without a cache, in a libraries directory that links into it.
cached=$(entry)
cache=
if [ "$(build "-O3")" = built ] && [ -d "$libs/openssl" ] && [ ! -L "$libs/openssl" ] &&
  [ "$(build "-O3")" = reused ] && [ -f "$cached/stamp" ] &&
  [ "$(cat "$cached/root/libssl.a")" = "-O3" ]; then
  ok "without a cache: built in the libraries directory, then reused; the cache's entry untouched"
else
  fail "without a cache"
fi

echo "portable-libs-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
