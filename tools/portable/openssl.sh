# shellcheck shell=sh disable=SC2154 # the variables of tools/portable/build.sh, which sources this file
# Sourced by tools/portable/build.sh: the OpenSSL of the portable file, for
# every architecture.
#
# Built here from Debian's openssl source package (the version Debian
# maintains, with its patches), as Debian builds it (debian/rules: its
# configuration and its "debian-<arch>" target, security level 2), but
# static and with only what a TLS 1.2 and 1.3 client of one HTTPS service
# needs. A run then spends less on what OpenSSL does at its first use for
# every algorithm and feature it has (building the methods of its default
# provider, the tables of names, a decoder per key type, the engines), and
# the file is smaller. Each group of options below says what it removes and
# why; BUILDINFO lists them all. The list is valid for OpenSSL 3.0 (Debian
# 12) and 3.5 (Debian 13), whose Configure knows every one of them.
#
# What a server can no longer use with the portable file: TLS 1.0 and 1.1,
# key exchange by finite-field Diffie-Hellman only (DHE, no ECDHE), and the
# algorithms removed below, such as 3DES, Camellia or DSA certificates. The
# program's own Debian package links Debian's shared libssl and is not
# affected.
#
# Installed under LIBS/openssl/root/usr with Debian's paths, so that the
# directories compiled into OpenSSL are those of Debian's own package
# (never read: the program loads no configuration file, engine or provider
# module). Built again only when the source's version, the options or the
# compiler flags change.
#
# Uses: arch, multiarch, cross_prefix, time64, libs, jobs and flags(),
# say(), source_of(), built_here() of tools/portable/build.sh.
# Sets: ssl_version (Debian's version of the source package), ssl_root
# (the installed tree's usr) and ssl_options (every Configure option).

# Debian's own options (debian/rules) and target, but for its directories
# under LIBS and without enable-cms (see the formats below).
ssl_debian="--prefix=/usr --openssldir=/usr/lib/ssl --libdir=lib/$multiarch
  no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method enable-rfc3779
  no-capieng no-rdrand"
case $arch in
  amd64 | arm64) ssl_debian="$ssl_debian enable-ec_nistp_64_gcc_128" ;;
esac

# One static library, and nothing of the machine it runs on taken in at
# run time: no configuration file read on its own initiative (a host's
# openssl.cnf belongs to the host's OpenSSL and may name its modules), no
# engines (loading the built-in ones cost every run 1.5 M instructions at
# libcurl's start), no loadable provider modules or shared objects, and no
# legacy provider (its algorithms are all outside TLS).
ssl_static="no-shared no-autoload-config no-engine no-module no-dso no-legacy"

# TLS 1.2 and 1.3 only. TLS 1.0 and 1.1 are retired (RFC 8996) and refused
# at Debian's security level anyway; DTLS and SRTP serve datagrams and
# media; pre-shared keys and SRP log in without certificates.
ssl_protocols="no-tls1 no-tls1_1 no-dtls no-srtp no-psk no-srp"

# Algorithms that no TLS 1.2 or 1.3 server of today needs its clients to
# have: key exchange stays ECDHE (X25519 and the NIST curves), certificates
# RSA, RSA-PSS, ECDSA and EdDSA, ciphers AES-GCM, AES-CCM and
# ChaCha20-Poly1305. Gone: finite-field Diffie-Hellman (DHE) and DSA, binary
# curves, the ciphers and hashes of the past (DES and 3DES, RC2, RC4,
# Blowfish, CAST, MD4, RIPEMD-160, Whirlpool) and of national standards
# (ARIA, Camellia, SEED, GOST, SM2, SM3, SM4), and what serves other uses
# (BLAKE2, SipHash, scrypt, CMAC, OCB).
ssl_algorithms="no-dh no-dsa no-ec2m no-des no-rc2 no-rc4 no-bf no-cast
  no-md4 no-rmd160 no-whirlpool no-aria no-camellia no-seed no-gost no-sm2
  no-sm3 no-sm4 no-blake2 no-siphash no-scrypt no-cmac no-ocb"

# Formats and services of other programs: CMS (S/MIME), CMP, time stamps,
# OCSP (libcurl's check of a stapled answer is not used), Certificate
# Transparency, compression.
ssl_formats="no-cms no-cmp no-ts no-ocsp no-ct no-comp"

# shellcheck disable=SC2086,SC2116 # the lists are words, joined by one space
ssl_options=$(echo $ssl_static $ssl_debian $ssl_protocols $ssl_algorithms \
  $ssl_formats "debian-$arch")

# openssl_groups: the groups of options above, one line each, what the group
# is for and its options, for BUILDINFO.
openssl_groups() {
  # shellcheck disable=SC2086,SC2116 # the lists are words, joined by one space
  printf '%s: %s\n' \
    "static, nothing loaded at run time" "$(echo $ssl_static)" \
    "Debian's configuration" "$(echo $ssl_debian debian-$arch)" \
    "TLS 1.2 and 1.3 only" "$(echo $ssl_protocols)" \
    "algorithms that no server of today needs" "$(echo $ssl_algorithms)" \
    "formats and services of other programs" "$(echo $ssl_formats)"
}

# build_openssl: LIBS/openssl, built or reused.
build_openssl() {
  source_of openssl
  ssl_version=$src_version
  ssl_root=$libs/openssl/root/usr
  # A section per function and datum, so that the static link leaves out
  # what the program never calls.
  ssl_cflags="$(flags CFLAGS) -ffunction-sections -fdata-sections"
  ssl_cppflags="$(flags CPPFLAGS)${time64:+ $time64}"
  ssl_ldflags=$(flags LDFLAGS)
  wanted=$(printf '%s\n' "$ssl_version" "$ssl_options" "$ssl_cflags" \
    "$ssl_cppflags" "$ssl_ldflags")
  if built_here openssl "$wanted" tools/portable/openssl.sh; then
    say "reusing OpenSSL $ssl_version in $ssl_root"
    return 0
  fi
  say "building OpenSSL $ssl_version (static, for a TLS 1.2 and 1.3 client${time64:+, 64-bit time_t})"
  rm -rf "$dir"
  mkdir -p "$dir/build"
  # shellcheck disable=SC2086 # the options are words
  (cd "$dir/build" && CFLAGS="$ssl_cflags" CPPFLAGS="$ssl_cppflags" \
    LDFLAGS="$ssl_ldflags" CROSS_COMPILE=$cross_prefix "$src/Configure" $ssl_options) \
    >"$dir/configure.log" 2>&1 || { tail -n 30 "$dir/configure.log" >&2; exit 1; }
  { make -C "$dir/build" -j "$jobs" build_libs &&
    make -C "$dir/build" install_dev DESTDIR="$dir/root"; } >"$dir/make.log" 2>&1 ||
    { tail -n 30 "$dir/make.log" >&2; exit 1; }
  rm -rf "$dir/build"
  lib_built openssl
}
