#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/exchange.h"
#include "message/message.h"
#include "platform/fs.h"
#include "token/token.h"

namespace tavrin {

Run::Run(Settings settings, std::optional<std::string> argv0,
         NetworkSettings network)
    : settings_(std::move(settings)),
      argv0_(std::move(argv0)),
      client_(network) {
  for (std::string& credential : network.ProxyCredentials()) {
    reporter_.AddSecret(std::move(credential));
  }
}

std::string Run::getConfPath() const {
  return argv0_ ? InvocationDir(*argv0_) : std::string();
}

int Run::sendmsg() {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto start = Clock::now();
  TokenService tokens(settings_, client_, reporter_, getConfPath());
  const RunToken token = tokens.Token();
  if (token.text == kFailureMarker) {
    reporter_.Report("token获取错误");
    return kExitFailed;
  }
  // Where the send must open a connection (the token came from the cache,
  // or the token request's connection cannot be reused: closed by the
  // service or a proxy, or left at another host by a redirect), opening
  // it has what is left of the token stage's time, never less than the
  // send's own; a connection still open counts as open at once. Either
  // way the send's limit runs from the moment it is open.
  const milliseconds open_limit = std::max<milliseconds>(
      std::chrono::duration_cast<milliseconds>(start + kTokenTimeLimit -
                                               Clock::now()),
      kSendTimeLimit);
  std::optional<std::string> answer =
      PostMessage(settings_, token.text, client_, reporter_, open_limit);
  if (!answer) return kExitFailed;
  answer->push_back('\n');
  if (std::string why; !WriteAll(STDOUT_FILENO, *answer, &why)) {
    reporter_.Report("cannot write the answer to standard output", why);
    return kExitFailed;
  }
  return kExitDelivered;
}

}  // namespace tavrin
