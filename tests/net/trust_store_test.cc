/*
 * Checks how FindTrustStore chooses a source of certificates and which file names make
 * HoldsHashLinks accept a directory. The search tests read no real directory: they hand in a
 * TrustStoreLookups whose two callbacks stand for the file system, so the result depends on a
 * table row or on a fixed answer. HashLinksTest instead works on a real temporary directory, which
 * it empties and refills for each name it tries.
 */
#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace tavrin {
namespace {

constexpr char kOpensslDir[] = "/usr/lib/ssl/certs";
constexpr char kEtcSsl[] = "/etc/ssl/certs";
constexpr char kPkiDir[] = "/etc/pki/ca-trust/extracted/pem/directory-hash";
constexpr char kDebian[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kFedora[] = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr char kRhel[] = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr char kSuse[] = "/etc/ssl/ca-bundle.pem";
constexpr char kAlpine[] = "/etc/ssl/cert.pem";

using Kind = TrustStore::Kind;

TEST(TrustStoreTest, SearchOrder) {
  static const struct {
    const char* label;
    // The paths for which the callbacks answer yes. Any other path counts as absent, so a row
    // describes a whole machine.
    std::set<std::string> hashed_dirs, files;
    Kind kind;
    std::string path;
  } kCases[] = {
      {"everything", {kOpensslDir, kEtcSsl, kPkiDir},
       {kDebian, kFedora, kRhel, kSuse, kAlpine}, Kind::kDirectory,
       kOpensslDir},
      {"Debian without OpenSSL's directory", {kEtcSsl, kPkiDir}, {kDebian},
       Kind::kDirectory, kEtcSsl},
      // A hashed directory wins over any bundle file.
      {"Fedora", {kPkiDir}, {kDebian, kFedora, kRhel}, Kind::kDirectory,
       kPkiDir},
      {"bundles only", {}, {kDebian, kFedora, kRhel, kSuse, kAlpine},
       Kind::kFile, kDebian},
      {"RHEL without hashed links", {}, {kFedora, kRhel, kAlpine}, Kind::kFile,
       kFedora},
      {"RHEL's extracted bundle", {}, {kRhel, kSuse, kAlpine}, Kind::kFile,
       kRhel},
      {"openSUSE", {}, {kSuse, kAlpine}, Kind::kFile, kSuse},
      {"Alpine's bundle alone", {}, {kAlpine}, Kind::kFile, kAlpine},
      // Neither a directory nor a file is taken on a name alone.
      {"other directories and files",
       {"/etc/ssl", "/usr/share/ca-certificates"},
       {"/etc/ssl/certs/other.pem", "/etc/ca-certificates.conf"}, Kind::kNone,
       ""},
      {"nothing", {}, {}, Kind::kNone, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The callbacks hold `c` by reference and are used within this iteration, while the row is
    // alive.
    const TrustStoreLookups lookups{
        .holds_hash_links = [&](const std::string& p) {
          return c.hashed_dirs.count(p) > 0;
        },
        .is_file = [&](const std::string& p) { return c.files.count(p) > 0; },
    };
    // The first argument is tried before the fixed list. In the second row it is missing from
    // hashed_dirs, so the search moves on to kEtcSsl.
    const TrustStore found = FindTrustStore(kOpensslDir, lookups);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.path, c.path);
  }
}

TEST(TrustStoreTest, OpensslDefaultDirectoryComesFirstWhereverItIs) {
  // Saying yes to everything makes the first candidate asked about the winner, so the result shows
  // the order.
  const TrustStoreLookups all{
      .holds_hash_links = [](const std::string&) { return true; },
      .is_file = [](const std::string&) { return true; },
  };
  EXPECT_EQ(FindTrustStore("/opt/ssl/certs", all).path, "/opt/ssl/certs");
  // Built without one: the fixed list alone.
  EXPECT_EQ(FindTrustStore("", all).path, kEtcSsl);
}

class HashLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-trust-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable array, and dir_ is set
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Empties the directory first, so a name left from an earlier row cannot decide the answer.
  bool HoldsOnly(const std::string& name) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::ofstream(dir_ + "/" + name) << "x";
    return HoldsHashLinks(dir_);
  }

  std::string dir_;
};

TEST_F(HashLinksTest, CountsCertificateLinksOnly) {
  // A counted name is eight hex digits in either case, a dot and a decimal number: "5ad8a5d.0" has
  // seven digits, and "5ad8a5g6.0" has a g.
  static const struct {
    const char* name;
    bool counted;
  } kCases[] = {
      {"5ad8a5d6.0", true},
      {"5AD8A5D6.12", true},
      {"5ad8a5d6.r0", false},  // a revocation list
      {"5ad8a5d.0", false},
      {"5ad8a5d6.", false},
      {"5ad8a5g6.0", false},
      {"ca-certificates.crt", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldsOnly(c.name), c.counted);
  }
  // A directory that cannot be listed gives a plain false.
  EXPECT_FALSE(HoldsHashLinks(dir_ + "/missing"));
}

}  // namespace
}  // namespace tavrin
