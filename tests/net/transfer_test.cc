#include "net/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// One call of a libcurl callback, as libcurl makes them during a transfer.
enum class Event {
  kSocket,     // a new connection's socket is made
  kPrereq,     // an attempt of the request starts on an open connection
  kNote,       // CURLINFO_TEXT: libcurl's own words
  kTlsOut,     // CURLINFO_SSL_DATA_OUT: a handshake's or a record's bytes
  kTlsIn,      // CURLINFO_SSL_DATA_IN
  kHeaderOut,  // CURLINFO_HEADER_OUT: request headers (or a CONNECT's)
  kDataOut,    // CURLINFO_DATA_OUT: the request's body
  kHeaderIn,   // CURLINFO_HEADER_IN: an answer's header (or a proxy's)
  kDataIn,     // CURLINFO_DATA_IN
};

struct Step {
  Event event;
  size_t bytes = 0;
};

// Feeds `steps` to `t` through its callbacks; yields what each prereq call
// returned.
std::vector<int> Feed(Transfer* t, const std::vector<Step>& steps) {
  std::vector<int> prereqs;
  std::string data;
  for (const Step& s : steps) {
    data.assign(s.bytes, 'x');
    const auto debug = [&](curl_infotype type) {
      EXPECT_EQ(Transfer::OnDebug(nullptr, type, data.data(), data.size(), t),
                0);
    };
    switch (s.event) {
      case Event::kSocket:
        EXPECT_EQ(Transfer::OnSocket(t, 3, CURLSOCKTYPE_IPCXN),
                  CURL_SOCKOPT_OK);
        break;
      case Event::kPrereq:
        prereqs.push_back(Transfer::OnPrereq(t, nullptr, nullptr, 0, 0));
        break;
      case Event::kNote:
        debug(CURLINFO_TEXT);
        break;
      case Event::kTlsOut:
        debug(CURLINFO_SSL_DATA_OUT);
        break;
      case Event::kTlsIn:
        debug(CURLINFO_SSL_DATA_IN);
        break;
      case Event::kHeaderOut:
        debug(CURLINFO_HEADER_OUT);
        break;
      case Event::kDataOut:
        debug(CURLINFO_DATA_OUT);
        break;
      case Event::kHeaderIn:
        debug(CURLINFO_HEADER_IN);
        break;
      case Event::kDataIn:
        debug(CURLINFO_DATA_IN);
        break;
    }
  }
  return prereqs;
}

constexpr int kOk = CURL_PREREQFUNC_OK;
constexpr int kAbort = CURL_PREREQFUNC_ABORT;

// What was written of a request that goes out at most once, and whether a
// repeat of it on a new connection is let go, in the orders in which
// libcurl calls back: only the request's own bytes count, never a
// handshake's or a proxy's CONNECT, and a repeat goes only while none of
// it went out.
TEST(TransferTest, RequestWrittenAtMostOnce) {
  using E = Event;
  static const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> prereqs;
    size_t bytes_out;
    bool answer_in;
    bool repeat_stopped;
  } kCases[] = {
      {"a fresh connection",
       {{E::kSocket}, {E::kNote, 30}, {E::kTlsOut, 300}, {E::kTlsIn, 900},
        {E::kPrereq}, {E::kHeaderOut, 150}, {E::kDataOut, 130},
        {E::kTlsOut, 310}, {E::kHeaderIn, 17}, {E::kDataIn, 60}},
       {kOk}, 280, true, false},
      {"a reused connection",
       {{E::kPrereq}, {E::kHeaderOut, 150}, {E::kDataOut, 130},
        {E::kHeaderIn, 17}},
       {kOk}, 280, true, false},
      {"a reused connection found dead before anything was written",
       {{E::kPrereq}, {E::kNote, 40}, {E::kSocket}, {E::kTlsOut, 300},
        {E::kTlsIn, 900}, {E::kPrereq}, {E::kHeaderOut, 150},
        {E::kDataOut, 130}, {E::kHeaderIn, 17}},
       {kOk, kOk}, 280, true, false},
      {"a reused connection that died after the request was written",
       {{E::kPrereq}, {E::kHeaderOut, 150}, {E::kDataOut, 130},
        {E::kNote, 40}, {E::kSocket}, {E::kTlsOut, 300}, {E::kTlsIn, 900},
        {E::kPrereq}},
       {kOk, kAbort}, 280, false, true},
      {"died after the headers alone went out",
       {{E::kPrereq}, {E::kHeaderOut, 150}, {E::kSocket}, {E::kPrereq}},
       {kOk, kAbort}, 150, false, true},
      {"a proxy's CONNECT, then the request",
       {{E::kSocket}, {E::kHeaderOut, 60}, {E::kHeaderIn, 39},
        {E::kHeaderIn, 2}, {E::kTlsOut, 300}, {E::kTlsIn, 900},
        {E::kPrereq}, {E::kHeaderOut, 150}, {E::kDataOut, 130}},
       {kOk}, 280, false, false},
      {"found dead, repeated through a proxy's new tunnel",
       {{E::kPrereq}, {E::kSocket}, {E::kHeaderOut, 60}, {E::kHeaderIn, 39},
        {E::kTlsOut, 300}, {E::kPrereq}, {E::kHeaderOut, 150}},
       {kOk, kOk}, 150, false, false},
      {"written, then a proxy's new tunnel for the repeat",
       {{E::kPrereq}, {E::kHeaderOut, 150}, {E::kDataOut, 130},
        {E::kSocket}, {E::kHeaderOut, 60}, {E::kHeaderIn, 39},
        {E::kPrereq}},
       {kOk, kAbort}, 280, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    t.at_most_once = true;
    EXPECT_EQ(Feed(&t, c.steps), c.prereqs);
    EXPECT_EQ(t.request_bytes_out, c.bytes_out);
    EXPECT_EQ(t.answer_bytes_in, c.answer_in);
    EXPECT_EQ(t.repeat_stopped, c.repeat_stopped);
    EXPECT_TRUE(t.opened.has_value());
  }
}

// The connection that carries the request is open once an attempt starts
// on it. A reused one found dead before any of the request was written to
// it does not count: the repeat waits for its new one to open. Where some
// of it was written, no repeat goes, and the first opening stands.
TEST(TransferTest, OpenedIsTheConnectionThatCarriesTheRequest) {
  static const struct {
    const char* name;
    bool at_most_once;
    std::vector<Step> steps;
    bool opened;
  } kCases[] = {
      {"a new connection, not yet open", true, {{Event::kSocket}}, false},
      {"a reused connection", true, {{Event::kPrereq}}, true},
      {"found dead, a new connection for the repeat", true,
       {{Event::kPrereq}, {Event::kSocket}, {Event::kHeaderOut, 60}}, false},
      {"a repeatable request found dead", false,
       {{Event::kPrereq}, {Event::kSocket}}, false},
      {"the repeat's connection open", true,
       {{Event::kPrereq}, {Event::kSocket}, {Event::kPrereq}}, true},
      {"written, then a new connection", true,
       {{Event::kPrereq}, {Event::kHeaderOut, 150}, {Event::kSocket}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    t.at_most_once = c.at_most_once;
    Feed(&t, c.steps);
    EXPECT_EQ(t.opened.has_value(), c.opened);
  }
}

// A request that may be repeated (a GET) is let go again whatever went
// out.
TEST(TransferTest, RepeatableRequestIsRepeated) {
  Transfer t;
  EXPECT_EQ(Feed(&t, {{Event::kPrereq}, {Event::kHeaderOut, 90},
                      {Event::kSocket}, {Event::kPrereq}}),
            (std::vector<int>{kOk, kOk}));
  EXPECT_EQ(t.attempts, 2);
  EXPECT_FALSE(t.repeat_stopped);
}

// The final answer's status and the end of its headers, through interim
// answers; HTTP/2 and later have no reason phrase, the standard one
// stands in.
TEST(TransferTest, StatusOfTheFinalAnswer) {
  static const struct {
    std::vector<std::string> lines;
    long code;
    std::string text;
    bool done;
  } kCases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"},
       200, "200 OK", true},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Nobody Home\r\n",
        "\r\n"},
       404, "404 Nobody Home", true},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, "100 Continue", false},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"}, 200, "200 OK",
       false},
      {{"HTTP/2 503 \r\n", "\r\n"}, 503, "503 Service Unavailable", true},
      {{"HTTP/1.1 599 \r\n", "\n"}, 599, "599 ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lines.front());
    Transfer t;
    for (std::string line : c.lines) {
      EXPECT_EQ(Transfer::OnHeader(line.data(), 1, line.size(), &t),
                line.size());
    }
    EXPECT_EQ(t.status_code, c.code);
    EXPECT_EQ(t.status_text, c.text);
    EXPECT_EQ(t.headers_done, c.done);
  }
}

// The body is kept up to kMaxBodyBytes; the piece that passes it is taken
// in part, which libcurl takes for a failed write, and the transfer ends.
TEST(TransferTest, BodyKeptUpToItsLimit) {
  Transfer t;
  std::string piece(kMaxBodyBytes - 10, 'a');
  EXPECT_EQ(Transfer::OnBody(piece.data(), 1, piece.size(), &t),
            piece.size());
  EXPECT_FALSE(t.body_cut);
  piece.assign(25, 'b');
  EXPECT_EQ(Transfer::OnBody(piece.data(), 5, 5, &t), 10u);
  EXPECT_TRUE(t.body_cut);
  EXPECT_EQ(t.body.size(), kMaxBodyBytes);
  EXPECT_EQ(t.body.substr(kMaxBodyBytes - 11), "a" + std::string(10, 'b'));
}

}  // namespace
}  // namespace tavrin
