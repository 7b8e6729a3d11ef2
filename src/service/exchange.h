#ifndef TAVRIN_SERVICE_EXCHANGE_H_
#define TAVRIN_SERVICE_EXCHANGE_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"
#include "net/address.h"
#include "net/https_client.h"

namespace tavrin {

/// Makes one exchange with the service at `address` and yields the body of
/// its 200 answer. Every other outcome is reported with the service
/// messages ("请求地址错误:%s ", "发送请求错误: %s", "returned HTTP status
/// %s"), the address shown with its secret masked, and yields nothing.
/// `request.url` is taken from `address`. With a body yielded and `cut`
/// given, `*cut` says why the body ended before its end (see
/// HttpResponse::cut), or is empty when it arrived whole. A request that
/// goes out at most once (the message) and failed after it went out, with
/// no answer, is reported as one that may have been delivered. A request
/// given up by its `stop_when` is reported not at all, and yields nothing.
std::optional<std::string> Exchange(HttpsClient& client,
                                    const Reporter& reporter,
                                    const Address& address,
                                    HttpRequest request,
                                    std::string* cut = nullptr);

}  // namespace tavrin

#endif  // TAVRIN_SERVICE_EXCHANGE_H_
