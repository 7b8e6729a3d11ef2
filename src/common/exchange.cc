#include "common/exchange.h"

namespace tavrin {

std::optional<std::string> Exchange(HttpsClient& client,
                                    const Reporter& reporter,
                                    const Address& address,
                                    HttpRequest request,
                                    std::string* cut) {
  if (!address.valid()) {
    reporter.Report("请求地址错误:" + address.shown() + " ");
    return std::nullopt;
  }
  request.url = address.url();
  HttpResponse answer = client.Send(request);
  switch (answer.outcome) {
    case HttpResponse::Outcome::kBadAddress:
      reporter.Report("请求地址错误:" + address.shown() + " ", answer.cause);
      return std::nullopt;
    case HttpResponse::Outcome::kFailed:
      reporter.Report("发送请求错误: " + address.shown(), answer.cause);
      return std::nullopt;
    case HttpResponse::Outcome::kAnswered:
      break;
  }
  if (answer.status_code != 200) {
    reporter.Report("returned HTTP status " + answer.status_text);
    return std::nullopt;
  }
  if (cut != nullptr) *cut = std::move(answer.cut);
  return std::move(answer.body);
}

}  // namespace tavrin
