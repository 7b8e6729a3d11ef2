#ifndef TAVRIN_NET_TRUST_STORE_H_
#define TAVRIN_NET_TRUST_STORE_H_

#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

/// Where the system's certificate authorities are read from.
struct TrustStore {
  enum class Kind {
    kNone,       // nothing found: no certificate can be verified
    kDirectory,  // an OpenSSL hashed directory (CAPATH)
    kFile,       // a bundle of certificates in one file (CAINFO)
  };
  Kind kind = Kind::kNone;
  std::string path;
};

/// The file-system questions the search asks.
struct TrustStoreLookups {
  /// True for a directory that holds at least one OpenSSL hash link.
  std::function<bool(const std::string&)> holds_hash_links;
  /// True for an existing regular file (links followed).
  std::function<bool(const std::string&)> is_file;
};

/// Finds the system trust store of whatever distribution this runs on: the
/// first hashed directory among `default_dir` (OpenSSL's compiled-in
/// certificate directory), /etc/ssl/certs and
/// /etc/pki/ca-trust/extracted/pem/directory-hash; else the first bundle
/// file that exists among /etc/ssl/certs/ca-certificates.crt,
/// /etc/pki/tls/certs/ca-bundle.crt,
/// /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem
/// and /etc/ssl/cert.pem. A hashed directory comes first because only the
/// issuer needed is then loaded, instead of every certificate of a bundle.
TrustStore FindTrustStore(std::string_view default_dir,
                          const TrustStoreLookups& lookups);

/// FindTrustStore for OpenSSL's default directory and the real file system.
TrustStore FindSystemTrustStore();

/// True when `dir` holds a name shaped like an OpenSSL hash link to a
/// certificate: 8 hex digits, ".", a decimal sequence number.
bool HoldsHashLinks(const std::string& dir);

}  // namespace tavrin

#endif  // TAVRIN_NET_TRUST_STORE_H_
