#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/exchange.h"
#include "common/exit_status.h"
#include "message/message.h"
#include "message/verdict.h"
#include "platform/fs.h"
#include "token/token.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What is left of a token stage's time that began at `stage_start`, and
// never less than the send has for everything once it is connected.
milliseconds OpenLimit(Clock::time_point stage_start) {
  return std::max<milliseconds>(
      std::chrono::duration_cast<milliseconds>(stage_start + kTokenTimeLimit -
                                               Clock::now()),
      kSendTimeLimit);
}

// The exit status of a send that yielded no answer (and reported why).
int FailedSendStatus(const Posted& posted) {
  return posted.maybe_delivered ? kExitMaybeDelivered : kExitFailed;
}

}  // namespace

Run::Run(Settings settings, std::optional<std::string> argv0,
         NetworkSettings network, bool stdout_closed)
    : settings_(std::move(settings)),
      argv0_(std::move(argv0)),
      stdout_closed_(stdout_closed),
      client_(network) {
  // The secrets known from the start: the one given on the command line,
  // and the proxy's credentials.
  reporter_.AddSecret(settings_.corpsecret);
  for (std::string& credential : network.ProxyCredentials()) {
    reporter_.AddSecret(std::move(credential));
  }
  for (std::string& user : network.ProxyUser()) {
    reporter_.AddSecretWord(std::move(user));
  }
}

std::string Run::getConfPath() const {
  return argv0_ ? InvocationDir(*argv0_) : std::string();
}

int Run::sendmsg() {
  TokenService tokens(settings_, client_, reporter_, getConfPath());
  auto stage_start = Clock::now();
  RunToken token = tokens.Token();
  if (!token.token) {
    reporter_.Report("token获取错误", token.cause);
    return kExitFailed;
  }
  // Where the send must open a connection (the token came from the cache,
  // or the token request's connection cannot be reused: closed by the
  // service or a proxy, or left at another host by a redirect), opening
  // it has what is left of the token stage's time, never less than the
  // send's own; a connection still open counts as open at once. Either
  // way the send's limit runs from the moment it is open.
  Posted posted = PostMessage(settings_, *token.token, client_, reporter_,
                              OpenLimit(stage_start));
  if (!posted.answer) return FailedSendStatus(posted);
  Verdict verdict = ReadVerdict(*posted.answer);

  // The service may retire a token before the cache file is due: a token
  // from the file that it turns away is replaced once, and the message sent
  // once more. A token it has just issued is not asked for again.
  if (token.from_cache && verdict.TokenTurnedAway()) {
    stage_start = Clock::now();
    token = tokens.Renew(*token.token);
    if (!token.token) {
      reporter_.Report("token获取错误", token.cause);
      return kExitFailed;
    }
    // The first send's connection is usually still open; where it is not,
    // opening one has what is left of the renewal's time, as above.
    posted = PostMessage(settings_, *token.token, client_, reporter_,
                         OpenLimit(stage_start));
    if (!posted.answer) return FailedSendStatus(posted);
    verdict = ReadVerdict(*posted.answer);
  }
  return WriteAnswer(*posted.answer, posted.cut, verdict);
}

int Run::WriteAnswer(std::string answer, const std::string& cut,
                     const Verdict& verdict) {
  // An answer cut short before it stated a verdict decides nothing: what
  // arrived is written out all the same, and the run fails.
  const bool undecided = !cut.empty() && !verdict.Stated();
  answer.push_back('\n');
  // A standard output closed at the start holds /dev/null now: the answer
  // is not written, as it could not be.
  std::string why;
  if (stdout_closed_) why = std::strerror(EBADF);
  if (stdout_closed_ || !WriteAll(STDOUT_FILENO, answer, &why)) {
    reporter_.Report("cannot write the answer to standard output", why);
    if (undecided) reporter_.Report(kCutShortLine, cut);
    if (verdict.Refused()) {
      reporter_.Report(RefusalMessage(verdict, reporter_));
      return kExitRefused;
    }
    // Delivered, or may have been: the caller cannot tell which.
    return kExitMaybeDelivered;
  }
  if (undecided) {
    reporter_.Report(kCutShortLine, cut);
    return kExitMaybeDelivered;
  }
  if (verdict.Refused()) {
    reporter_.Report(RefusalMessage(verdict, reporter_));
    return kExitRefused;
  }
  return kExitDelivered;
}

}  // namespace tavrin
