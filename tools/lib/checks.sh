# Sourced by the package checks (tools/package-check.sh,
# tools/portable/rpm-check.sh): a scratch directory that goes when the
# script ends, and the ok/fail lines with their counts.
# shellcheck shell=sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

passed=0
failed=0
ok() {
  passed=$((passed + 1))
  echo "ok   - $1"
}
# fail MESSAGE [FILE]: FILE, when not empty, is shown indented below.
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  if [ $# -gt 1 ] && [ -s "$2" ]; then sed 's/^/       /' "$2"; fi
}
