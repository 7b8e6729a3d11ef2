/*
 * Builds the message record from the settings, encodes it as JSON and posts it through a single
 * Exchange call. The access token travels in the address's query, not in the body.
 */
#include "message/message.h"

#include <chrono>

#include "common/exchange.h"
#include "json/json_string.h"

namespace tavrin {

SendMessage MessageFrom(const Settings& settings) {
  // Filled by position: reordering the string members of SendMessage would put values under the
  // wrong keys and still compile.
  return SendMessage{settings.user,    settings.toparty, settings.totag,
                     "text",           settings.agentid, Content{settings.msg}};
}

std::string EncodeSendMessage(const SendMessage& m) {
  std::string out;
  // The keys, punctuation, quotes and "text" take 89 bytes, within the 96. Doubling the content
  // leaves room for escapes; it is only an estimate, and the string grows when six-byte escapes
  // exceed it.
  out.reserve(96 + m.Touser.size() + m.Toparty.size() + m.Totag.size() +
              m.Agentid.size() + m.Text.Content.size() * 2);
  out += "{\"touser\":";
  AppendJsonString(&out, m.Touser);
  out += ",\"toparty\":";
  AppendJsonString(&out, m.Toparty);
  out += ",\"totag\":";
  AppendJsonString(&out, m.Totag);
  out += ",\"msgtype\":";
  AppendJsonString(&out, m.Msgtype);
  out += ",\"agentid\":";
  AppendJsonString(&out, m.Agentid);
  out += ",\"text\":{\"content\":";
  AppendJsonString(&out, m.Text.Content);
  out += "}}";
  return out;
}

Posted PostMessage(const Settings& settings, const Secret& token,
                   HttpsClient& client, const Reporter& reporter,
                   std::optional<std::chrono::milliseconds> open_limit) {
  Address address;
  address.Text(kServiceOrigin)
      .Text("/cgi-bin/message/send?access_token=")
      .Value(token.text(), /*secret=*/true);
  const std::string body = EncodeSendMessage(MessageFrom(settings));
  HttpRequest request;
  request.post = true;
  request.body = body;
  request.content_type = "application/json";
  request.limit = kSendTimeLimit;
  request.open_limit = open_limit;
  // A 302 or 303 is followed by a GET without the body, so the message itself is not posted again
  // to the new address.
  request.redirects = {{302, 303}, /*post_becomes_get=*/true};
  // Where the connection closes after the message went out and before any
  // answer, the service may have delivered it: it is not sent twice.
  request.at_most_once = true;
  Posted posted;
  posted.answer = Exchange(client, reporter, address, std::move(request),
                           &posted.cut, &posted.maybe_delivered);
  return posted;
}

}  // namespace tavrin
