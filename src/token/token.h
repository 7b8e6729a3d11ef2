#ifndef TAVRIN_TOKEN_TOKEN_H_
#define TAVRIN_TOKEN_TOKEN_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/report.h"
#include "common/settings.h"
#include "net/https_client.h"

namespace tavrin {

/// The longest a run waits for another run's refresh of the same token.
/// After it, the run asks the service itself; a run that waited has at
/// least as long again for its own token request.
inline constexpr std::chrono::milliseconds kRefreshWaitLimit{2500};

class TokenCache;
enum class ConfigFile;

/// The token a run's message is sent with, and where it came from.
struct RunToken {
  /// Nothing when no token could be had: the request reported why.
  std::optional<Secret> token;
  bool from_cache = false;  // read from the cache file, not asked for now
  /// Without a token, and when the request reported nothing: why, for the
  /// cause line of the run's failure. Empty otherwise.
  std::string cause{};
};

/// Obtains access tokens: from the service with the corporation's
/// credentials, or from the token cache file between runs.
class TokenService {
 public:
  /// `conf_dir` is the directory searched for the configuration file; empty
  /// when there is none to search.
  TokenService(Settings& settings, HttpsClient& client, Reporter& reporter,
               std::string conf_dir);

  /// The token stage of a run: the token for this run's message, within
  /// kTokenTimeLimit in all, waiting for another run's refresh included.
  /// A run waits for such a refresh at most kRefreshWaitLimit; then it asks
  /// the service itself, with what is left of kTokenTimeLimit but never
  /// less than kRefreshWaitLimit, and stores the token as any refresh does.
  /// While that request is in flight, the cache is watched: the first
  /// token that another run stores there ends the request and serves
  /// instead, as does one found when the request fails. Where the run
  /// asked without the lock, a request that fails early goes on watching
  /// until its time would have run out. The request's failure is then not
  /// reported.
  RunToken Token();

  /// A token in place of `turned_away`, a token from the cache file that
  /// the service turned away as expired or invalid: the one another run
  /// stored since, or else a new one from the service, stored as Token()
  /// stores it. When none can be had (or the service yields the empty
  /// text), the file is dated stale if it still holds `turned_away`, so the
  /// next run asks the service. Has kTokenTimeLimit of its own.
  RunToken Renew(const Secret& turned_away);

 private:
  using Clock = std::chrono::steady_clock;

  // What a token request watches while it is in flight.
  struct Watch {
    Clock::time_point deadline;  // the request ends by then
    // When set, the request ends early once it yields true.
    std::function<bool()> stop_when{};
    // Another run's refresh did not finish in time, and the request goes
    // ahead without the lock: its failures say so.
    bool without_lock = false;
  };

  // What a token request yields.
  struct Requested {
    // The token as sent, possibly empty, or nothing: after reporting why
    // (held back, below), or, for an answer whose token is the failure
    // marker, with nothing reported and `cause` saying why.
    std::optional<Secret> token{};
    std::string cause{};  // without a token, and where nothing was reported
    // What the request reported after reading the configuration file, held
    // back for the caller to write (Reporter::Write) or drop.
    std::string held{};
  };

  // The token request: asks the service for a token with `corpid` and
  // `corpsecret`, after the configuration file, if any, has replaced them
  // (AskService). An answer with an error code other than 0 and no token
  // is the service's refusal, reported with its code and text. Watched by
  // `watch`; what it reports after reading the configuration file is held
  // back for the caller.
  Requested getToken(const Watch& watch);

  // The exchange with the service and the reading of its answer, once the
  // configuration file said `file`.
  Requested AskService(ConfigFile file, const Watch& watch);

  // Waits for the refresh lock and yields the token another run stored
  // meanwhile (other than `turned_away`); else asks the service and stores
  // what it yields, or yields the token another run stores before that
  // request succeeds. All of it by `deadline`, or later when this run's
  // own request needs the time.
  RunToken Refresh(TokenCache& cache, const Secret* turned_away,
                   Clock::time_point deadline);

  Settings& settings_;
  HttpsClient& client_;
  Reporter& reporter_;
  std::string conf_dir_;
};

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_TOKEN_H_
