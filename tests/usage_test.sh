#!/bin/sh
# Usage: tests/usage_test.sh
#
# Every script that prints its usage through tools/lib/usage.sh: its
# header names it by its path in the repository (a script moved or renamed
# without its header fails here), and where it takes -h or --help, that
# prints the header, nothing else, and exits with status 0 or 2.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
. tools/lib/checks.sh
# shellcheck source=tools/lib/usage.sh
. tools/lib/usage.sh

scripts=$(git ls-files 2>/dev/null | grep '\.sh$' | xargs grep -l '/lib/usage\.sh"$' || true)
if [ -z "$scripts" ]; then
  fail "no script prints its usage through tools/lib/usage.sh"
fi
for script in $scripts; do
  usage_text "$script" >"$scratch/header"
  if grep -Eq "(^| )$script( |$)" "$scratch/header"; then
    ok "$script: its header names it"
  else
    fail "$script: its header does not name $script" "$scratch/header"
  fi
  grep -q -- '--help' "$script" || continue
  status=0
  "./$script" --help >"$scratch/out" 2>&1 </dev/null || status=$?
  if { [ "$status" -eq 0 ] || [ "$status" -eq 2 ]; } && cmp -s "$scratch/header" "$scratch/out"; then
    ok "$script --help: prints its header, exit $status"
  else
    fail "$script --help: exit $status, not its header alone" "$scratch/out"
  fi
done

echo "usage-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
