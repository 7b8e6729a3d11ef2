# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: where each library built here is
# kept, and whether it must be built again.
#
# A library's directory holds a stamp, written last, that lists everything
# that made it: what its script asks for (the source package's version,
# the options and the compiler flags), the architecture, the SHA-256 of
# the source package's .dsc (which holds the checksums of its files), the
# compiler's and the C library's Debian versions, those of the autotools
# that remake a configure script, and the SHA-256 of the scripts that
# fetch, unpack and build it. It is built again when any of that changes;
# a directory without its stamp is what a build that did not finish left,
# and is built again too.
#
# Without --cache, the directory is LIBS/NAME. With --cache DIR, it is
# DIR/NAME/ARCH-HASH, HASH that of the stamp, and LIBS/NAME is a link to
# it: every build on the machine whose stamp is the same shares it, from
# whatever checkout, and two stamps never share one. A run that builds or
# checks an entry holds a lock on it (DIR/NAME/ARCH-HASH.lock), so that
# another run that wants the same one waits for it, then uses it; the
# stamp appears by a rename, all at once, once everything is in place.
#
# Uses: repo, sources, libs, cache, arch, cross_prefix and say() of
# tools/portable/build.sh.
# Defines built_here and lib_built; sets dir and stamp.

# lib_stamp NAME WANTED FILE...: the stamp of NAME, which WANTED and the
# files FILE... of the repository make.
lib_stamp() {
  name=$1 wanted=$2
  shift 2
  printf '%s\n' "$wanted" "architecture: $arch"
  case $name in
    libcurl) lib_pkg=curl ;;
    openssl | c-ares) lib_pkg=$name ;;
    *) lib_pkg= ;;
  esac
  if [ -n "$lib_pkg" ]; then
    for lib_dsc in "$sources/$lib_pkg/download/${lib_pkg}_"*.dsc; do
      echo "source: $(basename "$lib_dsc") $(sha256sum <"$lib_dsc" | cut -d ' ' -f 1)"
    done
    set -- tools/portable/sources.sh "$@"
  fi
  echo "compiler: $("${cross_prefix}gcc" --version | head -n 1)"
  lib_libc=$(readlink -f "$("${cross_prefix}gcc" -print-file-name=libc.a)")
  lib_owner=$(dpkg-query -S "$lib_libc" 2>/dev/null | head -n 1 | sed 's/: .*//')
  echo "C library: $lib_owner $(dpkg-query -W -f '${Version}' "$lib_owner" 2>/dev/null)"
  echo "autotools: $(dpkg-query -W -f '${Package} ${Version}, ' autoconf automake libtool 2>/dev/null)"
  (cd "$repo" && sha256sum "$@")
}

# built_here NAME WANTED FILE...: whether NAME was built from what WANTED
# says (its source's version, options and flags) and the files FILE... of
# the repository that build it, as the rest of its stamp says. Sets dir to
# its directory and stamp to what it must say. When it was, LIBS/NAME is
# that directory (or a link to it); when not, the caller builds it in dir,
# emptied here, and then calls lib_built NAME.
built_here() {
  stamp=$(lib_stamp "$@")
  if [ -z "$cache" ]; then
    dir=$libs/$1
    # (Not the cache's entry that a run with the cache linked it to.)
    [ ! -L "$dir" ] || rm -f "$dir"
  else
    mkdir -p "$cache/$1"
    dir=$cache/$1/$arch-$(printf '%s\n' "$stamp" | sha256sum | cut -c 1-16)
    exec 9>"$dir.lock"
    if ! flock -n 9; then
      say "waiting for another run that builds $1 in $dir"
      flock 9
    fi
  fi
  if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp" ]; then
    lib_in_place "$1"
    return 0
  fi
  rm -rf "$dir"
  return 1
}

# lib_built NAME: NAME has been built in dir; its stamp is written, all at
# once, and LIBS/NAME made to be it.
lib_built() {
  printf '%s\n' "$stamp" >"$dir/stamp.new"
  mv "$dir/stamp.new" "$dir/stamp"
  lib_in_place "$1"
}

# lib_in_place NAME: LIBS/NAME is dir, or a link to it in the cache; the
# lock on the entry is let go.
lib_in_place() {
  [ -n "$cache" ] || return 0
  rm -rf "${libs:?}/$1"
  ln -s "$dir" "$libs/$1"
  exec 9>&-
  say "$1 is kept in $dir"
}

# kept_at PATH: PATH, a path under LIBS/NAME, by where it is kept: with a
# cache, in the entry that LIBS/NAME links to; else PATH itself.
kept_at() {
  if [ -n "$cache" ]; then (cd "$1" && pwd -P); else echo "$1"; fi
}
