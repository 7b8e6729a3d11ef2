#ifndef TAVRIN_MESSAGE_VERDICT_H_
#define TAVRIN_MESSAGE_VERDICT_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"

namespace tavrin {

/// The service's own verdict on a message, as its 200 answer states it.
struct Verdict {
  /// The answer's integer "errcode" in decimal (of any length; one beyond
  /// 64 bits as written), or empty when it states none: no such member, a
  /// value that is not an integer (a number with a fraction or an exponent,
  /// a text, ...), or an answer that is not a JSON object.
  std::string errcode;
  /// The answer's "errmsg" text, when it has one.
  std::optional<std::string> errmsg;

  /// The service refused the message: an integer code other than 0.
  bool Refused() const { return !errcode.empty() && errcode != "0"; }

  /// The answer states a verdict: an integer code, 0 included. An answer
  /// cut short that states none decides nothing: the message may have
  /// been delivered or not.
  bool Stated() const { return !errcode.empty(); }

  /// The service turned the access token away as expired or no longer
  /// valid (40001, 40014, 42001): a new token may succeed where it failed.
  bool TokenTurnedAway() const {
    return errcode == "40001" || errcode == "40014" || errcode == "42001";
  }
};

/// Reads the verdict of a message answer, in one pass over it. Only the
/// members of a top-level JSON object count, by their exact keys; of
/// repeated members the later one counts, and a null one changes nothing.
/// An answer may be cut short (the time limit or a closed connection ended
/// it): a member counts once a "," or "}" followed its value, so that a
/// number cut in its digits or a text cut inside is no part of the
/// verdict; neither is anything after the first fault in the JSON.
Verdict ReadVerdict(std::string_view answer);

/// The line that reports a 200 answer cut short (by the time limit, a
/// closed connection or the size limit) before it stated a verdict; its
/// cause line says what cut it. The message is not sent again: the
/// service may have taken it.
inline constexpr std::string_view kCutShortLine =
    "tavrin: the service's answer was cut short, so the message may have "
    "been delivered; it is not sent again";

/// The message that reports a refusal of the message (see RefusalLine).
std::string RefusalMessage(const Verdict& verdict, const Reporter& reporter);

}  // namespace tavrin

#endif  // TAVRIN_MESSAGE_VERDICT_H_
