# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: c-ares with a 64-bit time_t, where
# Debian's own package of the architecture is built with a 32-bit one
# (armhf on Debian 12); elsewhere the portable file links Debian's static
# libcares.a.
#
# Built from Debian's c-ares source package as Debian builds it (its
# symbols hidden), but static only and with a 64-bit time_t and file
# offsets, installed under LIBS/c-ares/root/usr with Debian's paths. Built
# again only when the source's version, the options or the compiler flags
# change.
#
# Uses: arch, native, build_type, triplet, multiarch, cross_prefix, time64,
# libs, jobs and flags(), say(), source_of(), built_here() of
# tools/portable/build.sh.
# Sets: ares_version (Debian's version of the source package) and ares_root
# (the installed tree's usr).

# build_c_ares: LIBS/c-ares, built or reused.
build_c_ares() {
  lib_cflags=$(flags CFLAGS)
  lib_cppflags="$(flags CPPFLAGS) $time64"
  lib_ldflags=$(flags LDFLAGS)
  cross_options=
  [ "$arch" = "$native" ] || cross_options="--build=$build_type --host=$triplet"
  source_of c-ares
  ares_version=$src_version
  ares_options="--prefix=/usr --libdir=/usr/lib/$multiarch --disable-shared
    --enable-static --enable-symbol-hiding --disable-tests
    --disable-dependency-tracking $cross_options"
  ares_root=$libs/c-ares/root/usr
  # shellcheck disable=SC2086
  wanted=$(printf '%s\n' "$ares_version" $ares_options "$lib_cflags" "$lib_cppflags" "$lib_ldflags")
  if built_here c-ares "$wanted" tools/portable/c-ares.sh; then
    say "reusing c-ares $ares_version in $ares_root"
    return 0
  fi
  say "building c-ares $ares_version (static, 64-bit time_t)"
  rm -rf "$dir"
  mkdir -p "$dir/build"
  # shellcheck disable=SC2086
  (cd "$dir/build" && "$src/configure" $ares_options CC="${cross_prefix}gcc" \
    CFLAGS="$lib_cflags" CPPFLAGS="$lib_cppflags" LDFLAGS="$lib_ldflags") \
    >"$dir/configure.log" 2>&1 || { tail -n 30 "$dir/configure.log" >&2; exit 1; }
  { make -C "$dir/build" -j "$jobs" &&
    make -C "$dir/build" install DESTDIR="$dir/root"; } >"$dir/make.log" 2>&1 ||
    { tail -n 30 "$dir/make.log" >&2; exit 1; }
  rm -rf "$dir/build"
  lib_built c-ares
}
