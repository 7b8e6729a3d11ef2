#ifndef TAVRIN_MESSAGE_MESSAGE_H_
#define TAVRIN_MESSAGE_MESSAGE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"
#include "common/settings.h"
#include "net/https_client.h"

namespace tavrin {

/// The text of a message.
struct Content {
  std::string Content;
};

/// The message record, in the order in which it is encoded.
struct SendMessage {
  std::string Touser;
  std::string Toparty;
  std::string Totag;
  std::string Msgtype;
  std::string Agentid;  // sent as a JSON string, not a number
  Content Text;
};

/// The message a run sends: a text message to the recipients in `settings`.
SendMessage MessageFrom(const Settings& settings);

/// The compact JSON form of `m`, members in record order, every member
/// written even when empty.
std::string EncodeSendMessage(const SendMessage& m);

/// What came of posting a message.
struct Posted {
  /// The body of the service's 200 answer; nothing on any other outcome,
  /// which was reported.
  std::optional<std::string> answer;
  /// With an answer: why its body ended before its end (the time limit, a
  /// closed connection, the size limit), or empty when it arrived whole.
  std::string cut;
  /// Without an answer: the service may have delivered the message all the
  /// same (it went out, and what followed does not say that it was not
  /// processed: see MayHaveBeenTaken). Else it was not delivered.
  bool maybe_delivered = false;
};

/// Posts the run's message with an access token, once: it is not sent
/// again once any of it went out. The exchange has kSendTimeLimit; with
/// `open_limit`, opening the connection may take that long first and the
/// send's limit runs from the moment it is open (see
/// HttpRequest::open_limit).
Posted PostMessage(
    const Settings& settings, const Secret& token, HttpsClient& client,
    const Reporter& reporter,
    std::optional<std::chrono::milliseconds> open_limit = std::nullopt);

}  // namespace tavrin

#endif  // TAVRIN_MESSAGE_MESSAGE_H_
