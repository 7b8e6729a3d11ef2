# Sourced by the scripts that print their usage: it is their header, the
# comment block below the first line, up to the first line that is not a
# comment, without the comment marks.
# shellcheck shell=sh

# usage_text FILE: the header of the script FILE.
usage_text() {
  awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"
}

# The script, by a path that holds after it changes directory.
usage_script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# usage: prints this script's header to standard error and exits with
# status 2, as for a command line it cannot take.
usage() {
  usage_text "$usage_script" >&2
  exit 2
}

# usage_asked: prints it to standard output and exits with status 0, as
# for -h where the script's answer to that is not an error.
usage_asked() {
  usage_text "$usage_script"
  exit 0
}
