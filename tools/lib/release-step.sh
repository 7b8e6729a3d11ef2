# Sourced by the build stages of a release (tools/portable/release-builds.sh,
# tools/deb/release-builds.sh), which set $top, the release's build
# directory, and keep their logs in $top/logs.
# shellcheck shell=sh

say() { echo "== release: $*" >&2; }

# step NAME COMMAND...: COMMAND with its output in logs/NAME.log, timed.
step() {
  name=$1
  shift
  begun=$(date +%s)
  # shellcheck disable=SC2154 # $top is the sourcing script's
  "$@" >"$top/logs/$name.log" 2>&1 || {
    echo "release: $name failed; the end of logs/$name.log:" >&2
    tail -n 40 "$top/logs/$name.log" >&2
    exit 1
  }
  say "$name: done in $(($(date +%s) - begun)) s"
}
