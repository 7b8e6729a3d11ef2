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

  /// Asks the service for a token with `corpid` and `corpsecret` (after the
  /// configuration file, if any, has replaced them). Yields the token as
  /// sent, possibly empty, or nothing: after reporting why, or, for an
  /// answer whose token is the failure marker, with the cause kept for the
  /// run's failure line (RunToken::cause). An answer with an error code
  /// other than 0 and no token is the service's refusal, reported with its
  /// code and text. The exchange ends by the token stage's deadline
  /// (kTokenTimeLimit from the start of Token() or Renew(), or from now
  /// when called on its own).
  std::optional<Secret> getToken();

  /// The token stage of a run: the token for this run's message, within
  /// kTokenTimeLimit in all, waiting for another run's refresh included.
  /// A run waits for such a refresh at most kRefreshWaitLimit; then it asks
  /// the service itself, with what is left of kTokenTimeLimit but never
  /// less than kRefreshWaitLimit, and stores the token as any refresh does.
  /// While that request is in flight, the cache is watched: the first
  /// token that another run stores there ends the request and serves
  /// instead, as does one found when the request fails; the request's
  /// failure is then not reported.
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
  std::optional<Clock::time_point> deadline_;
  // Another run's refresh did not finish in time, and this run's token
  // request goes ahead without the lock: its failures say so.
  bool without_lock_ = false;
  // Why getToken yielded nothing, where it reported nothing.
  std::string unreported_cause_;
  // While set, the token request ends early once it yields true, and
  // what getToken reports after reading the configuration file is held in
  // held_ until the caller drops it or lets it go.
  std::function<bool()> stop_when_;
  std::optional<HeldReports> held_;

  // Waits for the refresh lock and yields the token another run stored
  // meanwhile (other than `turned_away`); else asks the service and stores
  // what it yields, or yields the token another run stores before that
  // request succeeds.
  RunToken Refresh(TokenCache& cache, const Secret* turned_away);

  Settings& settings_;
  HttpsClient& client_;
  Reporter& reporter_;
  std::string conf_dir_;
};

}  // namespace tavrin

#endif  // TAVRIN_TOKEN_TOKEN_H_
