#include "app/version.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <string_view>

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

// Made at each build from the source tree (packaging/revision-header.cmake).
#include "revision.h"

namespace tavrin {

namespace {

// Appends "NAME VERSION" as a line, when the library reports a version.
void AddLibrary(std::string* out, std::string_view name, const char* version) {
  if (version == nullptr || *version == '\0') return;
  *out += name;
  *out += ' ';
  *out += version;
  *out += '\n';
}

// Appends a version text that names its library as "NAME/VERSION" (and may
// name more, " NAME/VERSION"), each name and version parted by a space.
void AddNamedLibrary(std::string* out, const char* text) {
  if (text == nullptr || *text == '\0') return;
  for (std::string_view t = text; !t.empty(); t.remove_prefix(1)) {
    *out += t.front() == '/' ? ' ' : t.front();
  }
  *out += '\n';
}

}  // namespace

std::string VersionText() {
  std::string out = "tavrin " TAVRIN_VERSION "\n"
                    "service host: " TAVRIN_SERVICE_HOST "\n"
                    "commit: " TAVRIN_COMMIT "\n";
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out += "libcurl ";
  out += curl->version;
  if (curl->ssl_version != nullptr) {
    out += " with ";
    out += curl->ssl_version;
  }
  out += '\n';
  out += OpenSSL_version(OPENSSL_VERSION);
  out += '\n';
  // The libraries libcurl reports, as far as the one running knows them.
  AddLibrary(&out, "zlib", curl->libz_version);
  if (curl->age >= CURLVERSION_FIFTH) {
    AddLibrary(&out, "brotli", curl->brotli_version);
  }
  if (curl->age >= CURLVERSION_EIGHTH) {
    AddLibrary(&out, "zstd", curl->zstd_version);
  }
  if (curl->age >= CURLVERSION_THIRD) {
    AddLibrary(&out, "libidn2", curl->libidn);
  }
  if (curl->age >= CURLVERSION_FOURTH) {
    AddNamedLibrary(&out, curl->libssh_version);
  }
  if (curl->age >= CURLVERSION_SIXTH) {
    AddLibrary(&out, "nghttp2", curl->nghttp2_version);
    AddNamedLibrary(&out, curl->quic_version);
  }
  if (curl->age >= CURLVERSION_SECOND) {
    AddLibrary(&out, "c-ares", curl->ares);
  }
  if (curl->age >= CURLVERSION_NINTH) {
    AddNamedLibrary(&out, curl->hyper_version);
  }
  if (curl->age >= CURLVERSION_TENTH) {
    AddLibrary(&out, "gsasl", curl->gsasl_version);
  }
  // As its meta() says it, but without the code that builds a JSON value
  // for it: a header-only library, compiled in.
  const std::string json = std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                           std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                           std::to_string(NLOHMANN_JSON_VERSION_PATCH);
  AddLibrary(&out, "nlohmann-json", json.c_str());
#ifdef __GLIBC__
  AddLibrary(&out, "glibc", gnu_get_libc_version());
#endif
  return out;
}

}  // namespace tavrin
