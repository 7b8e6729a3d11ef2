/*
 * Masks known secrets in a copy of a text in two passes: plain secrets wherever they occur, then
 * words only where no letter or digit touches them. The second pass also sees the masks left by
 * the first.
 */
#include "common/mask.h"

#include <algorithm>
#include <cctype>

namespace tavrin {

void SecretMask::Add(std::string secret) {
  if (secret.empty() ||
      std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
    return;
  }
  secrets_.push_back(std::move(secret));
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
}

void SecretMask::AddWord(std::string word) {
  if (word.empty() ||
      std::find(words_.begin(), words_.end(), word) != words_.end()) {
    return;
  }
  words_.push_back(std::move(word));
}

std::string SecretMask::Masked(std::string_view text) const {
  std::string masked(text);
  for (const std::string& s : secrets_) {
    // The search resumes behind the mask just written, so the loop ends even for a secret made of
    // asterisks.
    for (size_t at = masked.find(s); at != std::string::npos;
         at = masked.find(s, at + kSecretMask.size())) {
      masked.replace(at, s.size(), kSecretMask);
    }
  }
  const auto word_char = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0;
  };
  for (const std::string& w : words_) {
    for (size_t at = masked.find(w); at != std::string::npos;
         at = masked.find(w, at + 1)) {
      const size_t end = at + w.size();
      if ((at > 0 && word_char(masked[at - 1])) ||
          (end < masked.size() && word_char(masked[end]))) {
        continue;
      }
      masked.replace(at, w.size(), kSecretMask);
      // With the loop's own + 1 the search resumes just past the mask: a hit at 5 moves to 10, and
      // the next find starts at 11.
      at += kSecretMask.size() - 1;
    }
  }
  return masked;
}

}  // namespace tavrin
