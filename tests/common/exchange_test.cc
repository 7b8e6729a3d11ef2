#include "common/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tavrin {
namespace {

// A port on loopback where connections are made (the kernel completes
// them) and never answered: a request there waits for its limit.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "no listening socket on loopback";
      return;
    }
    port_ = ntohs(at.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A request whose stop_when yields true is given up while it waits, long
// before its limit, and nothing is reported: its caller chose to stop.
TEST(ExchangeTest, StoppedRequestEndsWithoutAMessage) {
  SilentServer server;
  NetworkSettings network;
  network.ca_dir = ::testing::TempDir();  // no handshake gets that far
  HttpsClient client(network);
  Reporter reporter;
  Address address;
  address.Text("https://127.0.0.1:" + std::to_string(server.port()) + "/x");
  HttpRequest request;
  request.limit = std::chrono::seconds(30);
  int asked = 0;
  request.stop_when = [&asked] { return ++asked == 3; };

  ::testing::internal::CaptureStderr();
  const std::optional<std::string> body =
      Exchange(client, reporter, address, request);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(body.has_value());
  EXPECT_EQ(asked, 3);

  asked = 0;
  request.url = address.url();
  EXPECT_EQ(client.Send(request).outcome, HttpResponse::Outcome::kStopped);
  EXPECT_EQ(asked, 3);
}

// Whether a request that goes out at most once may have been acted on,
// for each way its exchange can end short of a 200 answer.
TEST(ExchangeTest, MayHaveBeenTaken) {
  using Outcome = HttpResponse::Outcome;
  struct Case {
    const char* label;
    Outcome outcome;
    bool written;
    int redirects;
    long status;
    bool taken;
  };
  static const Case kCases[] = {
      {"nothing written: no connection, TLS, proxy, limit", Outcome::kFailed,
       false, 0, 0, false},
      {"bad address", Outcome::kBadAddress, false, 0, 0, false},
      {"closed or timed out after writing", Outcome::kFailed, true, 0, 0, true},
      {"stopped after writing", Outcome::kStopped, true, 0, 0, true},
      {"301 not followed", Outcome::kAnswered, true, 0, 301, false},
      {"307", Outcome::kAnswered, true, 0, 307, false},
      {"308", Outcome::kAnswered, true, 0, 308, false},
      {"400", Outcome::kAnswered, true, 0, 400, false},
      {"429", Outcome::kAnswered, true, 0, 429, false},
      {"499", Outcome::kAnswered, true, 0, 499, false},
      {"503", Outcome::kAnswered, true, 0, 503, false},
      {"201", Outcome::kAnswered, true, 0, 201, true},
      {"204", Outcome::kAnswered, true, 0, 204, true},
      {"300", Outcome::kAnswered, true, 0, 300, true},
      {"304", Outcome::kAnswered, true, 0, 304, true},
      {"500", Outcome::kAnswered, true, 0, 500, true},
      {"502", Outcome::kAnswered, true, 0, 502, true},
      {"504", Outcome::kAnswered, true, 0, 504, true},
      {"599", Outcome::kAnswered, true, 0, 599, true},
      {"after a redirect: 404", Outcome::kAnswered, true, 1, 404, true},
      {"after a redirect: 503", Outcome::kAnswered, true, 2, 503, true},
      {"after a redirect: 307", Outcome::kAnswered, true, 1, 307, true},
      {"after a redirect: failed", Outcome::kFailed, true, 1, 0, true},
      {"after a redirect: too many", Outcome::kFailed, true, 10, 0, true},
      {"after a redirect: bad location", Outcome::kBadAddress, true, 1, 0,
       true},
  };
  for (const Case& c : kCases) {
    HttpResponse answer;
    answer.outcome = c.outcome;
    answer.written = c.written;
    answer.redirects = c.redirects;
    answer.status_code = c.status;
    EXPECT_EQ(MayHaveBeenTaken(answer), c.taken) << c.label;
  }
}

}  // namespace
}  // namespace tavrin
