#ifndef TAVRIN_NET_STATUS_TEXT_H_
#define TAVRIN_NET_STATUS_TEXT_H_

#include <string_view>

namespace tavrin {

/// The standard reason phrase of an HTTP status code ("Not Found" for 404),
/// or the empty text for a code without one.
std::string_view StatusPhrase(long code);

}  // namespace tavrin

#endif  // TAVRIN_NET_STATUS_TEXT_H_
