# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: the libcurl of the portable file,
# built here from Debian's own curl source package (the version Debian
# maintains, with its patches), static, for HTTP and HTTPS only, with the
# OpenSSL built here and the c-ares of LIBS/c-ares or Debian's. Built again
# only when the source's version, the options, the compiler flags or the
# libraries it is built with change; remove LIBS/libcurl and the sources
# directory's curl to fetch and build the latest curl again.
#
# Uses: arch, native, build_type, triplet, cross_prefix, time64,
# atomic_libs, libs, jobs, ssl_root, ssl_version, ssl_options, ares_root and ares_version (set
# where c-ares is built here) and flags(), say(), source_of(), built_here()
# of tools/portable/build.sh.
# Sets: cdir (LIBS/libcurl), prefix (where it is installed) and
# deb_version (Debian's version of the source package).

# Everything the program does not use is left out: other protocols, other
# TLS libraries, compression, HTTP/2 and 3, IDN, PSL, cookies, alt-svc, HSTS,
# netrc, DoH, authentication beyond Basic (a proxy's), and any trust store
# of curl's own (the program always names one). The binary must never read
# a host's openssl.cnf, which may name provider modules of another OpenSSL.
# The list serves the curl of Debian 12 (7.88) and of Debian 13 (8.14):
# configure warns about the options its version does not know, and goes on.
curl_options="--disable-shared --enable-static --disable-dependency-tracking
  --disable-threaded-resolver
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --without-ca-embed --disable-openssl-auto-load-config
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3
  --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ipfs --disable-websockets
  --disable-cookies --disable-alt-svc --disable-hsts --disable-netrc
  --disable-doh --disable-mime --disable-form-api --disable-dateparse
  --disable-headers-api --disable-httpsrr --disable-ech --disable-ssls-export
  --disable-crypto-auth --disable-digest-auth --disable-ntlm --disable-ntlm-wb
  --disable-kerberos-auth --disable-negotiate-auth --disable-bearer-auth
  --disable-aws --disable-tls-srp --disable-sspi --disable-unix-sockets
  --disable-socketpair --disable-bindlocal --disable-progress-meter
  --disable-dnsshuffle --disable-get-easy-options --disable-manual
  --disable-docs --disable-libcurl-option
  --without-gssapi --without-libssh2 --without-libssh --without-wolfssh
  --without-librtmp --without-libidn2 --without-winidn --without-apple-idn
  --without-libpsl --without-libgsasl --without-zlib --without-brotli
  --without-zstd --without-nghttp2 --without-ngtcp2 --without-nghttp3
  --without-openssl-quic --without-quiche --without-msh3 --without-hyper
  --without-libuv --without-zsh-functions-dir --without-fish-functions-dir"
curl_options="--with-openssl --enable-ares $curl_options"
# Debian's own compiler flags for packages (hardening included), but for
# size: -Os, and a section per function so that the link can drop what the
# program never calls. libcurl is not where a run spends its time.
curl_cflags="$(flags CFLAGS | sed 's/-O2/-Os/') -ffunction-sections -fdata-sections"
if [ "$arch" != "$native" ]; then
  curl_options="$curl_options --build=$build_type --host=$triplet"
fi

# build_curl: LIBS/libcurl, built or reused.
build_curl() {
  # configure is pointed at the libraries built here with the compiler's
  # flags; pkg-config would name Debian's packages of them, if installed.
  # They are named by where they are kept, the same for every build that
  # shares them.
  ssl_at=$(kept_at "$ssl_root")
  ares_at=${ares_root:+$(kept_at "$ares_root")}
  own_cppflags="-I$ssl_at/include${ares_at:+ -I$ares_at/include}"
  own_ldflags="-L$ssl_at/lib/$multiarch${ares_at:+ -L$ares_at/lib/$multiarch}"
  curl_cppflags="$(flags CPPFLAGS)${time64:+ $time64} $own_cppflags"
  curl_ldflags="$(flags LDFLAGS) $own_ldflags"
  # (What a link with OpenSSL needs besides: atomic_libs of build.sh.)
  curl_libs=${atomic_libs:-}
  cdir=$libs/libcurl
  prefix=$cdir/prefix
  source_of curl
  deb_version=$src_version
  # shellcheck disable=SC2086
  wanted=$(printf '%s\n' "$deb_version" $curl_options "$curl_cflags" "$curl_cppflags" \
    "$curl_ldflags" ${curl_libs:+"$curl_libs"} "$ssl_version" "$ssl_options" "${ares_version:-}")
  if built_here libcurl "$wanted" tools/portable/curl.sh; then
    say "reusing libcurl $deb_version in $prefix"
    return 0
  fi
  say "building libcurl $deb_version (static; HTTP and HTTPS; OpenSSL, c-ares)"
  mkdir -p "$dir/build"
  # shellcheck disable=SC2086
  (cd "$dir/build" && PKG_CONFIG_LIBDIR="$dir/no-pkg-config" "$src/configure" \
    --prefix="$dir/prefix" $curl_options \
    CC="${cross_prefix}gcc" CFLAGS="$curl_cflags" LDFLAGS="$curl_ldflags" LIBS="$curl_libs" \
    CPPFLAGS="$curl_cppflags -DCURL_PATCHSTAMP=\\\"$deb_version\\\"") \
    >"$dir/configure.log" 2>&1 || {
    tail -n 30 "$dir/configure.log" >&2
    exit 1
  }
  make -C "$dir/build/lib" -j "$jobs" >"$dir/make.log" 2>&1 || {
    tail -n 30 "$dir/make.log" >&2
    exit 1
  }
  make -C "$dir/build/lib" install >>"$dir/make.log" 2>&1
  make -C "$dir/build/include" install >>"$dir/make.log" 2>&1
  lib_built libcurl
}
