#include "net/transfer.h"

#include <cctype>
#include <string_view>

#include "net/status_text.h"

namespace tavrin {

namespace {

// Why a transfer ended when a callback could not allocate memory.
constexpr const char* kNoMemory = "out of memory while reading the answer";

// The status text of an answer's status line: code and reason phrase as the
// server sent them. HTTP/2 and later carry no phrase; the standard one stands
// in for it.
std::string StatusTextOf(std::string_view line, long* code) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  size_t sp = line.find(' ');
  std::string_view version = line.substr(0, sp);
  std::string_view rest =
      sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  *code = 0;
  for (size_t i = 0; i < 3 && i < rest.size() &&
                     std::isdigit(static_cast<unsigned char>(rest[i]));
       ++i) {
    *code = *code * 10 + (rest[i] - '0');
  }
  if (version == "HTTP/2" || version == "HTTP/3") {
    std::string text = std::to_string(*code);
    std::string_view phrase = StatusPhrase(*code);
    if (!phrase.empty()) text.append(" ").append(phrase);
    return text;
  }
  return std::string(rest);
}

}  // namespace

// Called as each attempt of the request starts, on a connection that is
// open. libcurl makes a second attempt only after the reused connection of
// the first closed or failed before any answer arrived, and it makes it
// whatever of the request it had written: a request that must go out at
// most once may have a second attempt only while nothing of it went out
// (the connection was found closed before it could be written to).
int Transfer::OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->opened) t->opened = Clock::now();
  if (t->at_most_once && t->attempts > 0 && t->request_bytes_out > 0) {
    t->repeat_stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->attempts;
  t->in_request = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl's account of what it wrote and read, for a request that goes out
// at most once: HEADER_OUT and DATA_OUT come with the bytes of the request
// that a write to the connection (through TLS) took, never with bytes that
// failed to go out. Everything else (its notes, TLS records) is ignored.
int Transfer::OnDebug(CURL*, curl_infotype type, char*, size_t size,
                      void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->in_request) return 0;  // setting up a connection
  switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
      t->request_bytes_out += size;
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      t->answer_bytes_in = true;
      break;
    default:
      break;
  }
  return 0;
}

// A new connection is being opened: what goes out until the next attempt
// starts (a proxy's CONNECT request) sets it up and is no part of the
// request. Where it is opened for a repeat of a request of which nothing
// was written (a reused connection found dead before it could be written
// to), the request waits for this one to open as for a first connection:
// the dead one does not count as open. Where some of a request that goes
// out at most once was written, no repeat follows (OnPrereq stops it).
int Transfer::OnSocket(void* user, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  t->in_request = false;
  if (t->request_bytes_out == 0) t->opened.reset();
  return CURL_SOCKOPT_OK;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Nothing may be thrown through libcurl's C code: a failure to allocate
  // stops the transfer instead.
  try {
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->status_text = StatusTextOf(line, &t->status_code);
      t->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
      if (t->status_code >= 200) t->headers_done = true;
    }
    return size * n;
  } catch (...) {
    t->failure = kNoMemory;
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->body;
  const size_t len = size * n;
  const size_t room = kMaxBodyBytes - body.size();
  try {
    if (len > room) {
      // Keep what fits and end the transfer: libcurl takes the short count
      // for a write error, and the answer is what was read so far.
      body.append(data, room);
      t->body_cut = true;
      return room;
    }
    body.append(data, len);
    return len;
  } catch (...) {
    t->failure = kNoMemory;
    return CURL_WRITEFUNC_ERROR;
  }
}

}  // namespace tavrin
