#ifndef TAVRIN_COMMON_EXCHANGE_H_
#define TAVRIN_COMMON_EXCHANGE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"
#include "net/address.h"
#include "net/https_client.h"

#ifndef TAVRIN_SERVICE_HOST
#define TAVRIN_SERVICE_HOST "127.0.0.1:8443"
#endif

namespace tavrin {

/// The time a token may take to obtain: waiting for another run's refresh
/// and the token request share it. A message send that must open a
/// connection has what is left of it for opening it, never less than
/// kSendTimeLimit.
inline constexpr std::chrono::seconds kTokenTimeLimit{5};

/// The time a message send has for its exchange, from the moment its
/// connection is open.
inline constexpr std::chrono::seconds kSendTimeLimit{1};

/// Scheme and host of the service's API, fixed when the program is built.
inline constexpr std::string_view kServiceOrigin =
    "https://" TAVRIN_SERVICE_HOST;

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
/// When it yields nothing and `taken` is given, `*taken` says whether the
/// service may have acted on the request all the same (MayHaveBeenTaken).
std::optional<std::string> Exchange(HttpsClient& client,
                                    const Reporter& reporter,
                                    const Address& address,
                                    HttpRequest request,
                                    std::string* cut = nullptr,
                                    bool* taken = nullptr);

/// Whether the service may have acted on a request that goes out at most
/// once (HttpRequest::at_most_once) and ended in `answer` instead of a 200
/// answer. Not where nothing of it was written (no connection, the proxy or
/// TLS failed, a time limit or an error before writing), nor where the
/// service's answer to the request itself says that it was not processed:
/// a 301, 307 or 308 (not followed), any 4xx, a 503. Possibly in every
/// other case: a failure after some of it was written (the connection
/// closed or the time limit passed before a whole answer, an answer that
/// is not HTTP), any other status (1xx, 2xx but 200, another 3xx or 5xx),
/// and anything after a redirect was followed, since the request was then
/// answered, and may have been processed.
bool MayHaveBeenTaken(const HttpResponse& answer);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_EXCHANGE_H_
