#include "net/https_client.h"

#include <algorithm>

#include "net/tls_library.h"
#include "net/trust_store.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest wait between two questions to a request's stop_when: under
// the 50 ms promised, with room for the work between two waits.
constexpr long kStopCheckMillis = 40;

// Milliseconds from now until `t`, at least 1: libcurl takes 0 for "no
// limit".
long MillisUntil(Clock::time_point t) {
  const auto left =
      std::chrono::ceil<milliseconds>(t - Clock::now()).count();
  return static_cast<long>(std::max<decltype(left)>(left, 1));
}

// The system's trust store, looked for once per process.
const TrustStore& SystemTrustStore() {
  static const TrustStore store = FindSystemTrustStore();
  return store;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace

// When a transfer must end: `open_by` until its connection is open, then
// `opened` + `limit`. Without `open_by`, `fixed` from the start.
struct HttpsClient::Deadline {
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

HttpsClient::Slist HttpsClient::MakeHeaders(
    std::initializer_list<const char*> lines) {
  Slist list;
  for (const char* line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (longer == nullptr) break;  // out of memory: send what there is
    list.release();
    list.reset(longer);
  }
  return list;
}

HttpsClient::HttpsClient(NetworkSettings network)
    : network_(std::move(network)),
      curl_(curl_easy_init()),
      multi_(curl_multi_init()) {}

bool HttpsClient::Configure(const std::string& url, bool post,
                            std::string_view body, curl_slist* headers,
                            const Deadline& deadline, Transfer* transfer) {
  CURL* h = curl_.get();
  curl_easy_reset(h);  // keeps the cached connections
  error_[0] = '\0';
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_.data()) == CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");  // redirects too: never in the clear
  set(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the transfer is given up is left to
  // finish on its own instead of being waited for: the time limit holds
  // however long the resolver takes.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 whatever libcurl could speak: one request a connection, or
  // two, gains nothing from HTTP/2, and what is counted of a request that
  // goes out at most once is counted as HTTP/1.1 writes it. So no other
  // protocol is offered in the TLS handshake either.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Perform keeps the deadline; libcurl's own limits stand behind it and
  // give their precise causes when they are met first.
  if (deadline.open_by) {
    set(CURLOPT_CONNECTTIMEOUT_MS, MillisUntil(*deadline.open_by));
    set(CURLOPT_TIMEOUT_MS,
        MillisUntil(*deadline.open_by + deadline.limit));
  } else {
    set(CURLOPT_TIMEOUT_MS, MillisUntil(deadline.fixed));
  }
  set(CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(transfer));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy reached over TLS is verified as the service is, against the
  // same trust.
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const char* ca_file = nullptr;
  const char* ca_dir = nullptr;
  if (!network_.ca_file.empty() || !network_.ca_dir.empty()) {
    if (!network_.ca_file.empty()) ca_file = network_.ca_file.c_str();
    if (!network_.ca_dir.empty()) ca_dir = network_.ca_dir.c_str();
  } else {
    // The system store (Send has made sure there is one). Both options are
    // set, so libcurl's own compiled-in locations never add to it. A hashed
    // directory loads only the issuer needed instead of parsing a whole
    // bundle file: same trust, a fraction of the start-up cost.
    const TrustStore& store = SystemTrustStore();
    const bool dir = store.kind == TrustStore::Kind::kDirectory;
    (dir ? ca_dir : ca_file) = store.path.c_str();
  }
  set(CURLOPT_CAINFO, ca_file);
  set(CURLOPT_CAPATH, ca_dir);
  set(CURLOPT_PROXY_CAINFO, ca_file);
  set(CURLOPT_PROXY_CAPATH, ca_dir);
  // Set explicitly, so libcurl applies no proxy rules of its own.
  set(CURLOPT_PROXY, network_.proxy.c_str());
  set(CURLOPT_NOPROXY, network_.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(transfer));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer));
  if (transfer->at_most_once) {
    // The debug callback is libcurl's only account of what it wrote; it is
    // called only in verbose mode, and takes every note libcurl would
    // print, so nothing is printed.
    set(CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(transfer));
    set(CURLOPT_VERBOSE, 1L);
  }
  set(CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(transfer));
  if (post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  }
  return ok;
}

HttpResponse HttpsClient::Send(const HttpRequest& request) {
  // The most redirects followed in one chain; the next one fails.
  static constexpr int kRedirectLimit = 10;

  HttpResponse response;
  if (!curl_) {
    response.cause = "cannot create a transfer handle";
    return response;
  }
  {
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) !=
                  CURLUE_OK) {
      response.outcome = HttpResponse::Outcome::kBadAddress;
      response.cause = "malformed address";
      return response;
    }
  }
  // Without a trust store no certificate can be verified: refuse before
  // connecting rather than fail in the handshake.
  if (network_.ca_file.empty() && network_.ca_dir.empty() &&
      SystemTrustStore().kind == TrustStore::Kind::kNone) {
    response.cause =
        "no trust store was found (set SSL_CERT_FILE or SSL_CERT_DIR)";
    return response;
  }

  // libcurl adds "Accept: */*" and, for larger bodies, "Expect:" on its own;
  // the requests carry no header but the ones given here.
  const std::string type_line =
      "Content-Type: " + std::string(request.content_type);
  Slist bare = MakeHeaders({"Accept:", "Expect:"});
  Slist with_type;
  if (request.post) {
    with_type = MakeHeaders({"Accept:", "Expect:", type_line.c_str()});
  }

  const auto start = Clock::now();
  Deadline deadline;
  deadline.start = start;
  deadline.fixed = start + request.limit;
  deadline.limit = request.limit;
  if (request.open_limit) deadline.open_by = start + *request.open_limit;
  std::string url = request.url;
  bool post = request.post;
  for (int redirects = 0;; ++redirects) {
    response.redirects = redirects;
    response.written = response.written || redirects > 0;
    if (!deadline.open_by && Clock::now() >= deadline.fixed) {
      response.cause = "time limit reached";
      return response;
    }
    Transfer transfer;
    // A redirect's GET without body may be repeated like any GET.
    transfer.at_most_once = request.at_most_once && post;
    if (!Configure(url, post, request.body,
                   post ? with_type.get() : bare.get(), deadline, &transfer)) {
      response.cause = network_.MaskCutProxyAddress(WithErrorWords(
          error_[0] != '\0' ? error_.data() : "cannot set up the request"));
      return response;
    }
    std::string own_cause;  // why Perform itself ended the transfer
    CURLcode rc = Perform(deadline, request.stop_when, &transfer, &own_cause);
    if (transfer.request_bytes_out > 0) response.written = true;
    if (deadline.open_by && transfer.opened) {
      // Open: from here on one deadline covers the rest of the chain,
      // redirects to new connections included.
      deadline.fixed = *transfer.opened + deadline.limit;
      deadline.open_by.reset();
    }
    if (transfer.stopped) {
      response.outcome = HttpResponse::Outcome::kStopped;
      return response;
    }
    if (transfer.failure != nullptr) {
      response.cause = transfer.failure;
      return response;
    }
    long code = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
    // The transport's own words for how the transfer ended, when it failed,
    // OpenSSL's error codes among them with their words. A message that
    // quotes the proxy's address may have been cut inside its credentials.
    const std::string why =
        rc == CURLE_OK ? std::string()
                       : network_.MaskCutProxyAddress(WithErrorWords(
                             !own_cause.empty()  ? own_cause
                             : error_[0] != '\0' ? error_.data()
                                                 : curl_easy_strerror(rc)));
    // An answer counts once its whole header block arrived, even if its
    // body was then cut off; libcurl also takes a close inside the headers
    // for an end, so the blank line that ends them is checked here.
    if (!transfer.headers_done || code == 0) {
      if (rc == CURLE_URL_MALFORMAT) {
        response.outcome = HttpResponse::Outcome::kBadAddress;
      }
      response.cause =
          rc == CURLE_OK ? "connection closed inside the headers" : why;
      // Written, then nothing came back: the connection closed or failed,
      // and the peer may have acted on the request. A time limit is not
      // that: it says so itself.
      response.unanswered =
          transfer.repeat_stopped ||
          (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT &&
           own_cause.empty() && transfer.request_bytes_out > 0 &&
           !transfer.answer_bytes_in);
      return response;
    }
    const auto& follow = request.redirects.follow;
    char* location = nullptr;
    if (std::find(follow.begin(), follow.end(), code) != follow.end() &&
        curl_easy_getinfo(curl_.get(), CURLINFO_REDIRECT_URL, &location) ==
            CURLE_OK &&
        location != nullptr) {
      if (redirects == kRedirectLimit) {
        response.cause = "stopped after 10 redirects";
        return response;
      }
      url = location;
      if (request.redirects.post_becomes_get) post = false;
      continue;
    }
    response.outcome = HttpResponse::Outcome::kAnswered;
    response.status_code = code;
    response.status_text = std::move(transfer.status_text);
    response.body = std::move(transfer.body);
    if (transfer.body_cut) {
      static_assert(kMaxBodyBytes == 1048576, "the text names the limit");
      response.cut =
          "the answer passed 1 MiB (1048576 bytes), the most that is kept, "
          "and was cut there";
    } else if (rc != CURLE_OK) {
      response.cut = "the answer was cut short: " + why;
    }
    return response;
  }
}

CURLcode HttpsClient::Perform(const Deadline& deadline,
                              const std::function<bool()>& stop_when,
                              Transfer* transfer, std::string* cause) {
  CURL* h = curl_.get();
  CURLM* m = multi_.get();
  if (m == nullptr) {
    *cause = "cannot create a transfer handle";
    return CURLE_FAILED_INIT;
  }
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    *cause = "cannot start the transfer";
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      *cause = "the transfer failed inside libcurl";
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop_when && stop_when()) {
      transfer->stopped = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = Clock::now();
    const auto end = deadline.For(*transfer);
    if (now >= end) {
      rc = CURLE_OPERATION_TIMEDOUT;
      // The limit that ran out, counted from where it started.
      const auto from = !deadline.open_by ? deadline.fixed - deadline.limit
                        : transfer->opened ? *transfer->opened
                                           : deadline.start;
      const long ms = static_cast<long>(
          std::chrono::duration_cast<milliseconds>(now - from).count());
      *cause = deadline.open_by && !transfer->opened
                   ? "no connection was open after " + std::to_string(ms) +
                         " milliseconds"
                   : "Operation timed out after " + std::to_string(ms) +
                         " milliseconds";
      break;
    }
    // Woken by libcurl's sockets and timers, or by the deadline, or in
    // time to ask stop_when again.
    const long wait =
        std::min(MillisUntil(end), stop_when ? kStopCheckMillis : 1000L);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  curl_multi_remove_handle(m, h);
  return rc;
}

}  // namespace tavrin
