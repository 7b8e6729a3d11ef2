/*
 * Makes one HTTPS exchange and sorts its result: a 200 answer yields its body, and the other
 * outcomes yield nothing, with a report unless the request was stopped. An invalid address returns
 * before the client is used. Otherwise the answer is first judged for whether the service may have
 * acted on the request, then sorted by outcome and last by status.
 */
#include "common/exchange.h"

namespace tavrin {

namespace {

// The cause of a failed message send that may have been delivered all the
// same: only the message goes out at most once (HttpRequest::at_most_once).
constexpr std::string_view kSentUnanswered =
    "the connection closed after the message was sent and before any "
    "answer, so it may have been delivered; it is not sent again";

}  // namespace

bool MayHaveBeenTaken(const HttpResponse& answer) {
  if (!answer.written) return false;
  // The status speaks for the original request only when an answer came with no redirect followed;
  // otherwise having written anything is enough for true.
  if (answer.redirects > 0 ||
      answer.outcome != HttpResponse::Outcome::kAnswered) {
    return true;
  }
  const long code = answer.status_code;
  const bool not_processed = code == 301 || code == 307 || code == 308 ||
                             (code >= 400 && code <= 499) || code == 503;
  return !not_processed;
}

std::optional<std::string> Exchange(HttpsClient& client,
                                    const Reporter& reporter,
                                    const Address& address,
                                    HttpRequest request,
                                    std::string* cut, bool* taken) {
  // Set before the address check, so that its early return leaves false: nothing was sent.
  if (taken != nullptr) *taken = false;
  if (!address.valid()) {
    reporter.Report("请求地址错误:" + address.shown() + " ");
    return std::nullopt;
  }
  request.url = address.url();
  HttpResponse answer = client.Send(request);
  if (taken != nullptr) *taken = MayHaveBeenTaken(answer);
  switch (answer.outcome) {
    case HttpResponse::Outcome::kBadAddress:
      reporter.Report("请求地址错误:" + address.shown() + " ", answer.cause);
      return std::nullopt;
    case HttpResponse::Outcome::kFailed:
      reporter.Report("发送请求错误: " + address.shown(),
                      answer.unanswered && request.at_most_once
                          ? kSentUnanswered
                          : std::string_view(answer.cause));
      return std::nullopt;
    case HttpResponse::Outcome::kStopped:
      return std::nullopt;  // the caller's own choice: nothing to report
    case HttpResponse::Outcome::kAnswered:
      break;
  }
  if (answer.status_code != 200) {
    reporter.Report("returned HTTP status " + answer.status_text);
    return std::nullopt;
  }
  // Reached only with a 200 answer, so on the other paths the caller's text keeps its old value.
  if (cut != nullptr) *cut = std::move(answer.cut);
  return std::move(answer.body);
}

}  // namespace tavrin
