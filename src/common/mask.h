#ifndef TAVRIN_COMMON_MASK_H_
#define TAVRIN_COMMON_MASK_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

/// The text that stands in a message in place of a secret.
inline constexpr std::string_view kSecretMask = "******";

/// How a value known to be a secret is shown where a message names it:
/// the mask, or nothing for an empty value, which hides nothing.
constexpr std::string_view Hidden(std::string_view secret) {
  return secret.empty() ? std::string_view() : kSecretMask;
}

/// The secrets known so far (the corporation's secret, access tokens, a
/// proxy's credentials), and the one function that finds them in a text
/// and hides them.
class SecretMask {
 public:
  /// A text that must never appear in a message. The empty text is no
  /// secret (every gap would be masked), and is ignored.
  void Add(std::string secret);

  /// A secret that is masked only where it stands as a word of its own
  /// (no letter or digit just before or after it): a proxy's user name,
  /// which may be as short and common as "u" or "proxy".
  void AddWord(std::string word);

  /// `text` with every known secret replaced by kSecretMask: a secret that
  /// holds another is masked whole.
  std::string Masked(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
  std::vector<std::string> words_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_MASK_H_
