#!/bin/sh
# Usage: tools/fuzz.sh [SECONDS-PER-TARGET]
#
# Builds the libFuzzer targets under fuzz/ with Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for the given number of seconds
# (default 15) on a scratch copy of its seed corpus under build/fuzz/run/.
# Exits non-zero when any target crashes or finds a property broken; the
# input that did it is kept under build/fuzz/artifacts/.
set -eu
# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/lib/usage.sh"
cd "$(dirname "$0")/.."

seconds=${1:-15}
case $seconds in
  '' | *[!0-9]* | 0)
    usage
    ;;
esac

targets="options ini decode encode verdict"
build=build/fuzz

if ! grep -q 'add_subdirectory(fuzz)' CMakeLists.txt; then
  echo "fuzz: CMakeLists.txt does not add the fuzz/ directory" >&2
  exit 1
fi

# clang and libclang-rt-dev both point at the release's default LLVM
# version (clang 14 on Debian 12, 19 on Debian 13): libFuzzer and the
# sanitizer runtimes always match the compiler.
tools/install-deps.sh \
  clang libclang-rt-dev cmake g++ make pkg-config libcurl4-openssl-dev \
  libssl-dev nlohmann-json3-dev

jobs=$(nproc 2>/dev/null || echo 2)
echo "== $build: configure and build" >&2
# (For the stand-in's address: the fuzzers send nothing.)
CC=clang CXX=clang++ cmake -S . -B "$build" -DTAVRIN_FUZZ=ON \
  -DTAVRIN_SANITIZE=ON -DBUILD_TESTING=OFF -DSERVICE_HOST=127.0.0.1:8443 >/dev/null
# shellcheck disable=SC2086 # the list of names, split into words
fuzz_targets=$(printf 'fuzz_%s ' $targets)
# shellcheck disable=SC2086 # one word per target
cmake --build "$build" -j "$jobs" --target $fuzz_targets \
  >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2
  exit 1
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

passed=0
failed=0
for t in $targets; do
  exe=$build/fuzz/fuzz_$t
  run=$build/run/$t
  artifacts=$build/artifacts/$t
  rm -rf "$run"
  mkdir -p "$run/corpus" "$artifacts"
  cp fuzz/corpus/"$t"/* "$run/corpus/"
  log=$run/log
  status=0
  "$exe" "$run/corpus" -dict="fuzz/dict/$t.dict" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 ||
    status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  size=$(find "$run/corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz_$t: ok, ${execs:-?} executions in ${seconds} s, corpus of $size inputs"
  else
    failed=$((failed + 1))
    found=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    echo "fuzz_$t: FAILED (exit $status) after ${execs:-?} executions;" \
      "input: ${found:-none saved}; log: $log"
    if grep -q -E 'property failed|ERROR: |runtime error' "$log"; then
      grep -A 3 -E 'property failed|ERROR: |runtime error' "$log" | head -n 20 >&2
    else
      tail -n 5 "$log" >&2
    fi
    if [ -n "$found" ]; then echo "  reproduce: $exe $found" >&2; fi
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
