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

/// Posts the run's message with an access token. Yields the answer's body
/// on HTTP status 200; otherwise reports the failure and yields nothing.
/// The exchange has kSendTimeLimit; with `open_limit`, opening the
/// connection may take that long first and the send's limit runs from the
/// moment it is open (see HttpRequest::open_limit). With a body yielded and
/// `cut` given, `*cut` says why the body ended before its end (the time
/// limit, a closed connection, the size limit), or is empty when it
/// arrived whole.
std::optional<std::string> PostMessage(
    const Settings& settings, const Secret& token, HttpsClient& client,
    const Reporter& reporter,
    std::optional<std::chrono::milliseconds> open_limit = std::nullopt,
    std::string* cut = nullptr);

}  // namespace tavrin

#endif  // TAVRIN_MESSAGE_MESSAGE_H_
