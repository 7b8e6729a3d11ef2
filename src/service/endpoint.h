#ifndef TAVRIN_SERVICE_ENDPOINT_H_
#define TAVRIN_SERVICE_ENDPOINT_H_

#include <chrono>
#include <string_view>

#ifndef TAVRIN_SERVICE_HOST
#define TAVRIN_SERVICE_HOST "127.0.0.1:8443"
#endif

namespace tavrin {

/// Scheme and host of the service's API, fixed when the program is built.
inline constexpr std::string_view kServiceOrigin =
    "https://" TAVRIN_SERVICE_HOST;

/// The paths of the two requests a run makes, after the origin.
inline constexpr std::string_view kTokenPath = "/cgi-bin/gettoken";
inline constexpr std::string_view kMessagePath = "/cgi-bin/message/send";

/// The time a token may take to obtain: waiting for another run's refresh
/// and the token request share it. A message send that must open a
/// connection has what is left of it for opening it, never less than
/// kSendTimeLimit.
inline constexpr std::chrono::seconds kTokenTimeLimit{5};

/// The time a message send has for its exchange, from the moment its
/// connection is open.
inline constexpr std::chrono::seconds kSendTimeLimit{1};

}  // namespace tavrin

#endif  // TAVRIN_SERVICE_ENDPOINT_H_
