# Sourced by what judges whether a library built in is current
# (tools/rebuild-due.sh, tools/portable/current.sh, packaging/notices.sh):
# Debian's cross toolchains carry their own copy of the C library and the
# C++ runtime (libc6-dev-arm64-cross, libstdc++-12-dev-armhf-cross, ...),
# built once from a version of the glibc or gcc source (2.36-8cross1 is
# glibc 2.36-8) and not rebuilt for the security updates of the
# architecture's own packages of that source (libc6-dev, libstdc++-12-dev).
# Such a copy is as current as the source version it was built from,
# against the newest of those packages.
# shellcheck shell=sh

# native_of PACKAGE[:ARCH]: for a package of a cross toolchain, the
# architecture's own package of the same source; nothing for any other.
native_of() {
  case ${1%%:*} in
    *-cross) echo "${1%%:*}" | sed 's/-[a-z0-9]*-cross$//' ;;
  esac
}

# source_version VERSION: the version of the source that a cross package
# of VERSION was built from.
source_version() {
  echo "$1" | sed 's/cross[0-9]*$//'
}
