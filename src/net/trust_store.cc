/*
 * Picks where certificate authorities are loaded from by probing a fixed list of places, hashed
 * directories before bundle files. FindSystemTrustStore supplies OpenSSL's own directory and the
 * real file-system checks. FindTrustStore touches the file system only through the two lookups it
 * is given, and yields kNone with an empty path when no candidate passes.
 */
#include "net/trust_store.h"

#include <dirent.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>

namespace tavrin {

namespace {

// True when `name` looks like an OpenSSL hash link: 8 hex digits, ".", and a
// decimal sequence number (revocation lists, "r" and a number, not counted).
bool IsHashLinkName(std::string_view name) {
  // Ten characters is the shortest match, as in "0a1b2c3d.0"; the length is tested first so that
  // name[8] is in range.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  // Starts past the dot, so "0a1b2c3d.r0" is turned down at its "r".
  for (size_t i = 9; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool HoldsHashLinks(const std::string& dir) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    // Only the name is looked at, so a link whose target is gone still counts.
    if (IsHashLinkName(e->d_name)) return true;
  }
  return false;
}

TrustStore FindTrustStore(std::string_view default_dir,
                          const TrustStoreLookups& lookups) {
  const std::string dirs[] = {
      std::string(default_dir),
      "/etc/ssl/certs",                                  // Debian, Alpine, ...
      "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL
  };
  for (const std::string& dir : dirs) {
    // An empty default is skipped; a default equal to a later entry is merely probed twice.
    if (!dir.empty() && lookups.holds_hash_links(dir)) {
      return {TrustStore::Kind::kDirectory, dir};
    }
  }
  static const char* const kFiles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu,
                                                            // Alpine, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, others
  };
  for (const char* file : kFiles) {
    if (lookups.is_file(file)) return {TrustStore::Kind::kFile, file};
  }
  return {};
}

TrustStore FindSystemTrustStore() {
  const char* dir = X509_get_default_cert_dir();
  return FindTrustStore(
      dir == nullptr ? "" : dir,
      {.holds_hash_links = HoldsHashLinks, .is_file = IsFile});
}

}  // namespace tavrin
