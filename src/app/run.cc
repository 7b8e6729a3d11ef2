#include "app/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  TokenService tokens(settings_, client_, reporter_, getConfPath());
  const std::string token = tokens.Token();
  if (token == kFailureMarker) {
    reporter_.Report("token获取错误");
    return kExitFailed;
  }
  std::optional<std::string> answer =
      PostMessage(settings_, token, client_, reporter_);
  if (!answer) return kExitFailed;
  answer->push_back('\n');
  if (!WriteAll(STDOUT_FILENO, *answer)) {
    reporter_.Report("cannot write the answer to standard output",
                     std::strerror(errno));
    return kExitFailed;
  }
  return kExitDelivered;
}

}  // namespace tavrin
