# Sourced by the builds for another architecture (tools/deb/build.sh,
# tools/portable/build.sh): add_foreign_arch ARCH adds ARCH to dpkg's
# architectures (dpkg --add-architecture), saying so, unless it is this
# machine's own or there already; apt then fetches that architecture's
# package lists too, and its libraries can be installed beside this
# machine's (multiarch).
# shellcheck shell=sh

add_foreign_arch() {
  if [ "$1" = "$(dpkg --print-architecture)" ] ||
    dpkg --print-foreign-architectures | grep -qx "$1"; then
    return 0
  fi
  echo "== adding the architecture $1 to dpkg (dpkg --add-architecture $1)" \
    "to install its libraries: apt fetches $1 package lists from" \
    "now on. To undo: remove the :$1 packages, then dpkg --remove-architecture $1" >&2
  if [ "$(id -u)" -eq 0 ]; then
    dpkg --add-architecture "$1"
  else
    sudo dpkg --add-architecture "$1"
  fi
}
