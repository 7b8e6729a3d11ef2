#ifndef TAVRIN_APP_VERSION_H_
#define TAVRIN_APP_VERSION_H_

#include <string>

namespace tavrin {

/// What -version prints, one item a line, each ending with a line feed:
/// "tavrin VERSION", "service host: HOST" (the host built in), "commit:
/// TEXT" (the commit built from, as packaging/revision.sh names it, or
/// "unknown"), then each library with the version it reports as the
/// program runs: "libcurl VERSION" (with the TLS library libcurl names),
/// the TLS library's own version text, each further library libcurl
/// reports (zlib, brotli, zstd, libidn2, libssh2, nghttp2, c-ares, ...),
/// the JSON library and the C library.
std::string VersionText();

}  // namespace tavrin

#endif  // TAVRIN_APP_VERSION_H_
