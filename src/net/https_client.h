#ifndef TAVRIN_NET_HTTPS_CLIENT_H_
#define TAVRIN_NET_HTTPS_CLIENT_H_

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/network_settings.h"
#include "net/transfer.h"

namespace tavrin {

/// Which redirect answers a request follows, and how.
struct RedirectPolicy {
  std::vector<long> follow;       // status codes that are followed
  bool post_becomes_get = false;  // a followed POST is re-sent as GET, bodiless
};

struct HttpRequest {
  std::string url;
  bool post = false;
  std::string_view body;          // POST only
  std::string_view content_type;  // POST only; dropped when it becomes GET
  /// The time the exchange may take: connecting, sending, following
  /// redirects and reading the answer, counted from the start; or, with
  /// `open_limit`, from the moment the first connection is open.
  std::chrono::milliseconds limit{0};
  /// When set, opening the first connection (name resolution, TCP, a
  /// proxy's tunnel, TLS) may take this long, counted from the start, and
  /// `limit` covers everything after it: the request, redirects (new
  /// connections included) and the answer. A connection that is reused
  /// counts as open at once; where it is found dead before any of the
  /// request was written to it, and the request is repeated on a new one,
  /// opening that one has what is left of this limit.
  std::optional<std::chrono::milliseconds> open_limit;
  RedirectPolicy redirects;
  /// The request goes out at most once: not again once any of it was
  /// written, even where the connection then closes before any answer (the
  /// peer may have acted on it). libcurl repeats a request on a new
  /// connection by itself when a reused one closes before answering; with
  /// this set, it may only while nothing of the request was written.
  bool at_most_once = false;
  /// When set, asked while the exchange waits, at least every 50 ms: once
  /// it yields true, the transfer is given up at once (its connection
  /// closed, whatever went out of the request) and Send yields kStopped.
  /// For a caller that may find what it asked for elsewhere meanwhile.
  std::function<bool()> stop_when;
};

struct HttpResponse {
  enum class Outcome {
    kAnswered,     // a final answer's status line and headers arrived
    kBadAddress,   // the address cannot be made into a request
    kFailed,       // no final answer: connection, TLS, time limit, redirects
    kStopped,      // given up when HttpRequest::stop_when yielded true
  };
  Outcome outcome = Outcome::kFailed;
  long status_code = 0;
  std::string status_text;  // code and reason phrase, as the server sent them
  std::string body;         // what was read of the final answer's body,
                            // at most kMaxBodyBytes
  std::string cause;        // the transport's reason, on kFailed/kBadAddress
  std::string cut;          // on kAnswered, why the body ended before its
                            // end (the size limit, the time limit, a broken
                            // connection); empty when it arrived whole
  /// On kFailed: the request went out, all or part of it, and the
  /// connection closed or failed before any of the answer arrived (not the
  /// time limit). With HttpRequest::at_most_once it was not sent again, and
  /// the peer may have acted on it.
  bool unanswered = false;
  /// Some of the request went out on a connection: counted only for a
  /// request that goes out at most once (HttpRequest::at_most_once), and
  /// true once a redirect was followed (the request was answered).
  bool written = false;
  /// The redirects followed before the final answer or the failure.
  int redirects = 0;
};

/// An HTTPS client around one libcurl easy handle, reused for every request
/// so that later requests ride on the connection of earlier ones.
/// Certificates are always verified. Redirects are followed here, not by
/// libcurl, so that each request's policy and its single deadline are exact.
///
/// Not copyable: it owns the handle and the connections cached in it.
class HttpsClient {
 public:
  explicit HttpsClient(NetworkSettings network);
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpResponse Send(const HttpRequest& request);

 private:
  struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

  // When a transfer must end (https_client.cc).
  struct Deadline;

  static Slist MakeHeaders(std::initializer_list<const char*> lines);

  bool Configure(const std::string& url, bool post, std::string_view body,
                 curl_slist* headers, const Deadline& deadline,
                 Transfer* transfer);
  // Drives the configured transfer until it ends or its deadline passes
  // (CURLE_OPERATION_TIMEDOUT). When it ends the transfer itself (the
  // deadline, a failure to drive it), `*cause` says why; when `stop_when`
  // (if set) yields true, it ends it with `transfer->stopped` set.
  CURLcode Perform(const Deadline& deadline,
                   const std::function<bool()>& stop_when, Transfer* transfer,
                   std::string* cause);

  NetworkSettings network_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
  // The transfers run in a multi handle of our own, so that the wait for
  // each one is ours and ends at its deadline whatever libcurl is waiting
  // for (a resolver that never answers included). Its connection cache
  // lets later requests reuse earlier connections.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::array<char, CURL_ERROR_SIZE> error_{};
};

}  // namespace tavrin

#endif  // TAVRIN_NET_HTTPS_CLIENT_H_
