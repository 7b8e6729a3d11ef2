#ifndef TAVRIN_NET_HTTPS_CLIENT_H_
#define TAVRIN_NET_HTTPS_CLIENT_H_

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  /// counts as open at once.
  std::optional<std::chrono::milliseconds> open_limit;
  RedirectPolicy redirects;
  /// The request goes out at most once: not again once any of it was
  /// written, even where the connection then closes before any answer (the
  /// peer may have acted on it). libcurl repeats a request on a new
  /// connection by itself when a reused one closes before answering; with
  /// this set, it may only while nothing of the request was written.
  bool at_most_once = false;
};

/// The most of an answer's body that is kept: 1 MiB. No real answer of the
/// service comes near it; an answer that goes on past it is cut there, as if
/// reading had failed at that point, so neither memory nor what is passed
/// on grows with what a peer chooses to send.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct HttpResponse {
  enum class Outcome {
    kAnswered,     // a final answer's status line and headers arrived
    kBadAddress,   // the address cannot be made into a request
    kFailed,       // no final answer: connection, TLS, time limit, redirects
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
};

/// Where proxies and trust come from: the process environment, read once.
struct NetworkSettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy
  std::string ca_file;   // empty: not set
  std::string ca_dir;    // empty: not set

  /// HTTPS_PROXY or https_proxy, else HTTP_PROXY or http_proxy; NO_PROXY or
  /// no_proxy; SSL_CERT_FILE and SSL_CERT_DIR, else the system trust store.
  /// An empty variable counts as unset. When REQUEST_METHOD is set, the
  /// process runs as a CGI program, whose web server turns a request's
  /// "Proxy:" header into HTTP_PROXY: that one is not used then.
  static NetworkSettings FromEnvironment();

  /// The texts of the proxy address that must never be shown: the whole
  /// address, its credentials (everything between "scheme://", or the
  /// start when there is no scheme, and the last "@") and their password
  /// part (after the first ":"), each as written and percent-decoded.
  /// The user name alone is not among them: see ProxyUser.
  std::vector<std::string> ProxyCredentials() const;

  /// The user name of the proxy's credentials (before the first ":"), as
  /// written and percent-decoded; nothing when there are no credentials.
  /// Often a short common word ("u", "proxy"), so it is to be masked where
  /// it stands as a word of its own, not inside other words.
  std::vector<std::string> ProxyUser() const;

  /// `text` (a transport's message) with the proxy address's credentials
  /// masked where the text ends inside them: a message that quotes the
  /// address may have been cut at its size limit there, leaving part of
  /// the password that no whole-text masking would find.
  std::string MaskCutProxyAddress(std::string text) const;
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

  using Clock = std::chrono::steady_clock;

  // State of one transfer, filled by libcurl's callbacks.
  struct Transfer {
    long status_code = 0;
    std::string status_text;
    bool headers_done = false;  // the final answer's header block ended
    std::string body;
    bool body_cut = false;      // the body went on past kMaxBodyBytes
    // Why a callback stopped the transfer on a failure of its own (memory
    // ran out); null otherwise.
    const char* failure = nullptr;
    std::optional<Clock::time_point> opened;  // the connection was ready
    // What went out of the request, counted by OnDebug: the bytes libcurl
    // wrote of it on the connection (headers and body), over all of its
    // attempts. Counted only between the start of an attempt (OnPrereq) and
    // the opening of another connection (OnSocket), so that what sets up a
    // connection (a proxy's CONNECT) is no part of it.
    bool at_most_once = false;  // HttpRequest::at_most_once
    bool in_request = false;
    size_t request_bytes_out = 0;
    bool answer_bytes_in = false;  // any of an answer arrived
    int attempts = 0;              // OnPrereq calls: tries of the request
    bool repeat_stopped = false;   // OnPrereq stopped a repeat
  };

  // When a transfer must end: `open_by` until its connection is open, then
  // `opened` + `limit`. Without `open_by`, `fixed` from the start.
  struct Deadline {
    std::optional<Clock::time_point> open_by;
    std::chrono::milliseconds limit{0};
    Clock::time_point fixed;
    Clock::time_point start;  // of the request
    Clock::time_point For(const Transfer& t) const {
      if (open_by && !t.opened) return *open_by;
      if (open_by) return *t.opened + limit;
      return fixed;
    }
  };

  static Slist MakeHeaders(std::initializer_list<const char*> lines);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static int OnPrereq(void* user, char* remote_ip, char* local_ip,
                      int remote_port, int local_port);
  static int OnDebug(CURL* handle, curl_infotype type, char* data,
                     size_t size, void* user);
  static int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose);

  bool Configure(const std::string& url, bool post, std::string_view body,
                 curl_slist* headers, const Deadline& deadline,
                 Transfer* transfer);
  // Drives the configured transfer until it ends or its deadline passes
  // (CURLE_OPERATION_TIMEDOUT). When it ends the transfer itself (the
  // deadline, a failure to drive it), `*cause` says why.
  CURLcode Perform(const Deadline& deadline, Transfer* transfer,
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
