#ifndef TAVRIN_COMMON_REPORT_H_
#define TAVRIN_COMMON_REPORT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mask.h"

namespace tavrin {

class Reporter;

/// A text that must never appear in a message: an access token. Only a
/// Reporter makes one (Reporter::Adopt), and it masks the text from that
/// moment on, so a token cannot reach a request, a transport's error text
/// or a message before the reporter knows it. Its text goes on the wire
/// and into the token cache, never into a message.
class Secret {
 public:
  /// The empty text: nothing to hide.
  Secret() = default;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const Secret& other) const { return text_ == other.text_; }

 private:
  friend class Reporter;
  explicit Secret(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

/// The one place where the process's messages are written (to standard
/// error). It knows the secrets given so far and never shows them.
class Reporter {
 public:
  /// A text that must never appear in a message: the corporation's secret,
  /// an access token, a proxy credential (see SecretMask::Add).
  void AddSecret(std::string secret);

  /// A secret masked only where it stands as a word of its own (see
  /// SecretMask::AddWord).
  void AddSecretWord(std::string word);

  /// Takes `text`, an access token just received or read, as a secret:
  /// from now on it is masked wherever a message could show it.
  Secret Adopt(std::string text);

  /// Writes `message` and, when given, a second line with its `cause`. The
  /// message's own secret places are masked by whoever built it; both may
  /// also hold what a peer sent (a reason phrase, a transport's words), so
  /// every known secret in either is replaced by the mask. Control
  /// characters in either are shown in letters, so nothing a peer sent can
  /// drive the terminal: the bytes below 0x20 and DEL as \xNN, the C1
  /// controls U+0080 to U+009F as \u00NN, and a byte 0x80 to 0x9F outside
  /// valid UTF-8 as \xNN.
  void Report(std::string_view message, std::string_view cause = {}) const;

  /// The text that `Report` writes, without writing it.
  std::string Format(std::string_view message, std::string_view cause) const;

  /// Writes `text` as it is, where reports go: lines that Format made, or a
  /// listing the program made itself (the usage).
  void Write(std::string_view text) const;

  /// `text`, which came from outside (a peer's answer), with every known
  /// secret replaced by the mask: fit to be put into a message.
  std::string Masked(std::string_view text) const;

  /// While not empty, `note` opens the cause line of every report, or is
  /// the cause of one that has none: what went before a failure and
  /// explains it (a step that was skipped).
  void SetCauseNote(std::string note) { note_ = std::move(note); }

 private:
  friend class HeldReports;

  SecretMask mask_;
  std::string note_;
  std::string* held_ = nullptr;  // where reports go while held
};

/// Holds back what a reporter reports while it lives, for a failure that
/// may yet turn out not to matter, and writes it when it goes, unless
/// Drop() was called.
class HeldReports {
 public:
  explicit HeldReports(Reporter& reporter);
  ~HeldReports();
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

  /// Forgets what was held so far.
  void Drop() { held_.clear(); }

  /// Takes what was held so far, to be written later (Reporter::Write) or
  /// not at all.
  std::string Take() { return std::exchange(held_, {}); }

 private:
  Reporter& reporter_;
  std::string* outer_;
  std::string held_;
};

/// The most of a service's "errmsg" that the report of a refusal shows.
inline constexpr size_t kShownErrmsgBytes = 200;

/// The line that reports the service's refusal of `what` ("message",
/// "token") in its 200 answer: "tavrin: WHAT refused by the service:
/// errcode N" and, when `errmsg` is not empty, ", " and at most
/// kShownErrmsgBytes of it (never cut inside a UTF-8 sequence), every
/// secret `reporter` knows masked first. Control characters are left for
/// the reporter to show.
std::string RefusalLine(std::string_view what, std::string_view errcode,
                        std::string_view errmsg, const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_REPORT_H_
