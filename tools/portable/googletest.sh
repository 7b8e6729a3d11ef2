# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: the googletest of the unit tests
# where the program is built with a 64-bit time_t and Debian's libgtest of
# the architecture is not (armhf on Debian 12). Built from Debian's source
# of it (/usr/src/googletest, package googletest) as it is, but with 64-bit
# time, installed under LIBS/googletest/prefix. Built again only when its
# version, the flags or the toolchain change.
#
# Uses: arch, time64, toolchain, libs, jobs and say(), built_here() of
# tools/portable/build.sh.
# Sets: gdir (LIBS/googletest).

# build_googletest: LIBS/googletest, built or reused.
build_googletest() {
  gdir=$libs/googletest
  gtest_version=$(dpkg-query -W -f '${Version}' googletest)
  wanted=$(printf '%s\n' "$gtest_version" "$time64" "$arch${toolchain:+ (cross-compiled)}")
  if built_here googletest "$wanted" tools/portable/googletest.sh cmake/debian-cross.cmake; then
    say "reusing googletest in $gdir/prefix"
    return 0
  fi
  say "building googletest $gtest_version (64-bit time_t)"
  { cmake -S /usr/src/googletest -B "$dir/build" -DBUILD_GMOCK=OFF \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIN_DEB_HOST_ARCH="$arch"} \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$time64" \
      -DCMAKE_INSTALL_PREFIX="$dir/prefix" &&
    cmake --build "$dir/build" -j "$jobs" &&
    cmake --install "$dir/build"; } >"$libs/googletest.log" 2>&1 ||
    { tail -n 30 "$libs/googletest.log" >&2; exit 1; }
  rm -rf "$dir/build"
  lib_built googletest
}
