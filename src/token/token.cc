#include "token/token.h"

#include <algorithm>
#include <chrono>

#include "common/mask.h"
#include "service/endpoint.h"
#include "service/exchange.h"
#include "token/cache.h"
#include "token/cache_dir.h"
#include "token/config.h"
#include "token/decode.h"

namespace tavrin {

namespace {
static_assert(kMaxTokenBytes == kMaxBodyBytes,
              "the cache must hold any token an answer can carry");

static_assert(kRefreshWaitLimit == std::chrono::milliseconds(2500),
              "the note names the wait");
constexpr std::string_view kRefreshNotFinished =
    "another run's refresh of the token did not finish within 2.5 s";
constexpr std::string_view kMarkerAsToken =
    "the service's answer gave the text \"error\" as the access token, "
    "which is never used as one";

// Puts a note before the cause of every report while it lives.
class ScopedCauseNote {
 public:
  ScopedCauseNote(Reporter& reporter, std::string_view note)
      : reporter_(reporter) {
    reporter_.SetCauseNote(std::string(note));
  }
  ~ScopedCauseNote() { reporter_.SetCauseNote({}); }
  ScopedCauseNote(const ScopedCauseNote&) = delete;
  ScopedCauseNote& operator=(const ScopedCauseNote&) = delete;

 private:
  Reporter& reporter_;
};
}  // namespace

TokenService::TokenService(Settings& settings, HttpsClient& client,
                           Reporter& reporter, std::string conf_dir)
    : settings_(settings),
      client_(client),
      reporter_(reporter),
      conf_dir_(std::move(conf_dir)) {}

TokenService::Requested TokenService::getToken(const Watch& watch) {
  const ConfigFile file = ApplyConfigFile(conf_dir_, &settings_, reporter_);
  // What the configuration file's check said stands; what the request
  // reports from here on is held for the caller.
  HeldReports held(reporter_);
  Requested requested = AskService(file, watch);
  requested.held = held.Take();
  return requested;
}

TokenService::Requested TokenService::AskService(ConfigFile file,
                                                 const Watch& watch) {
  const std::string& corpid = settings_.corpid;
  const std::string& secret = settings_.corpsecret;
  reporter_.AddSecret(secret);
  if (corpid.empty() || secret.empty()) {
    // Where the file was looked for says why it gave nothing: most often
    // it is not where the program looks.
    reporter_.Report("请求参数错误,corpid:" + corpid +
                         ",corpsecret:" + std::string(Hidden(secret)),
                     ConfigCause(file, conf_dir_, settings_));
    return {};
  }

  Address address;
  address.Text(kServiceOrigin)
      .Text(kTokenPath)
      .Text("?corpid=")
      .Value(corpid)
      .Text("&corpsecret=")
      .Value(secret, /*secret=*/true);
  HttpRequest request;
  request.limit =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   watch.deadline - Clock::now()));
  request.redirects = {{301, 302, 303, 307}, /*post_becomes_get=*/false};
  request.stop_when = watch.stop_when;
  std::optional<ScopedCauseNote> note;
  if (watch.without_lock) note.emplace(reporter_, kRefreshNotFinished);
  std::string cut;
  std::optional<std::string> body =
      Exchange(client_, reporter_, address, std::move(request), &cut);
  if (!body) return {};

  std::string error;
  std::optional<Responsetoken> decoded = DecodeResponsetoken(*body, &error);
  if (!decoded) {
    // A body that was cut short is named as such: its format may be fine.
    reporter_.Report("数据格式存在错误,原因可能是接口返回数据有变化: " + error,
                     cut);
    return {};
  }
  // The failure marker is no token, and no secret either: it is named.
  const bool marker = decoded->Access_token == kFailureMarker;
  // The service's token is a secret from the moment it is read.
  Secret token =
      marker ? Secret() : reporter_.Adopt(std::move(decoded->Access_token));
  // An error code without a token is the service's refusal (a wrong
  // secret or corpid, an address it does not allow, busy): a message sent
  // with no token would only be refused for that, and the cause unsaid.
  // A code beyond 64 bits is shown as written.
  if ((decoded->Errcode != 0 || !decoded->Errcode_beyond.empty()) &&
      token.empty()) {
    const std::string code = decoded->Errcode_beyond.empty()
                                 ? std::to_string(decoded->Errcode)
                                 : decoded->Errcode_beyond;
    reporter_.Report(RefusalLine("token", code, decoded->Errmsg, reporter_));
    return {};
  }
  if (marker) return {.cause = std::string(kMarkerAsToken)};
  return {.token = std::move(token)};
}

RunToken TokenService::Token() {
  const Clock::time_point deadline = Clock::now() + kTokenTimeLimit;
  const std::string path = getFilePath(conf_dir_, settings_.agentid);
  TokenCache cache(CacheDir(conf_dir_), path, reporter_);
  if (std::optional<Secret> stored = cache.Fresh()) {
    return {std::move(stored), /*from_cache=*/true};
  }
  return Refresh(cache, /*turned_away=*/nullptr, deadline);
}

RunToken TokenService::Renew(const Secret& turned_away) {
  const Clock::time_point deadline = Clock::now() + kTokenTimeLimit;
  const std::string path = getFilePath(conf_dir_, settings_.agentid);
  TokenCache cache(CacheDir(conf_dir_), path, reporter_);
  std::optional<Secret> stored = cache.Fresh();
  if (stored && !(*stored == turned_away)) {
    return {std::move(stored), /*from_cache=*/true};
  }
  return Refresh(cache, &turned_away, deadline);
}

RunToken TokenService::Refresh(TokenCache& cache, const Secret* turned_away,
                               Clock::time_point deadline) {
  std::optional<Secret> stored =
      cache.LockForRefresh(std::min<std::chrono::milliseconds>(
          kRefreshWaitLimit,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                Clock::now())));
  if (stored && !(turned_away != nullptr && *stored == *turned_away)) {
    return {std::move(stored), /*from_cache=*/true};
  }
  cache.PrepareRefresh();
  // A holder of the lock that makes no progress (stopped, frozen, swapped
  // out) costs this run the wait, never the delivery: it asks the service
  // itself, and the replace of the file is atomic whoever holds the lock.
  deadline = std::max(deadline, Clock::now() + kRefreshWaitLimit);
  // A holder that is only slow may store its token while this run's own
  // request is in flight: the cache is watched meanwhile, and the first
  // token stored there ends the request. One stored as the request fails
  // or runs out of time serves as well. Either way the request's failure
  // costs nothing, and is not reported.
  std::optional<Secret> other;
  auto stored_meanwhile = [&cache, &other, turned_away] {
    if (!other) other = cache.StoredSince(turned_away);
    return other.has_value();
  };
  Requested requested = getToken({.deadline = deadline,
                                  .stop_when = stored_meanwhile,
                                  .without_lock = cache.gave_up_waiting()});
  if (!requested.token && !other) other = cache.StoredSince(turned_away);
  // A request that failed before its time ran out, while another run
  // still held the lock, is no reason to give up: that run's token may
  // yet be stored, and is waited for as long as the request could have
  // been in flight.
  if (!requested.token && !other && cache.gave_up_waiting()) {
    other = cache.AwaitStored(deadline, turned_away);
  }
  if (!requested.token && other) return {std::move(other), /*from_cache=*/true};
  reporter_.Write(requested.held);  // what the request reported goes out
  // Only what the message send can use is kept (the cache checks it): a
  // token it cannot put into its address would fail every run until the
  // file went stale, without asking the service again.
  if (requested.token && HoldsToken(requested.token->text())) {
    cache.Store(*requested.token);
  } else if (turned_away != nullptr) {
    cache.Forget(*turned_away);
  }
  return {std::move(requested.token), /*from_cache=*/false,
          std::move(requested.cause)};
}

}  // namespace tavrin
