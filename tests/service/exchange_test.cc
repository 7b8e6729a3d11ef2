#include "service/exchange.h"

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

}  // namespace
}  // namespace tavrin
