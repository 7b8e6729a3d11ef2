#!/bin/sh
# tools/shellcheck.sh: runs shellcheck, following sourced files (-x), on
# every shell script of the project: the examples first (they are what
# users copy), then the project's own. Any finding fails (exit status 1);
# a finding that is not a fault is silenced on its own line, with the
# reason, where it occurs. Needs shellcheck (tools/install-deps.sh).
set -eu
cd "$(dirname "$0")/.."

# The scripts: files named *.sh, and files whose first line runs sh or
# bash. Tracked files when this is a git checkout, else every file but the
# build directories.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
      sed 's|^\./||'
  fi
}
is_script() {
  case $1 in
    *.sh) return 0 ;;
  esac
  head -n 1 "$1" 2>/dev/null | grep -Eq '^#!.*[/ ](sh|bash)( |$)'
}

scripts=$(mktemp)
trap 'rm -f "$scripts" "$scripts.all"' EXIT
list_files | LC_ALL=C sort | while IFS= read -r file; do
  [ -f "$file" ] && is_script "$file" && printf '%s\n' "$file"
done >"$scripts.all"
{
  grep '^examples/' "$scripts.all" || :
  grep -v '^examples/' "$scripts.all" || :
} >"$scripts"
rm -f "$scripts.all"

count=$(wc -l <"$scripts")
if [ "$count" -eq 0 ]; then
  echo "shellcheck.sh: no shell script found" >&2
  exit 1
fi
status=0
while IFS= read -r file; do
  shellcheck -x "$file" || status=1
done <"$scripts"
if [ "$status" -ne 0 ]; then
  echo "shellcheck.sh: findings above; fix them, or silence one on its own line with the reason" >&2
  exit 1
fi
echo "shellcheck.sh: $count scripts, no findings" >&2
