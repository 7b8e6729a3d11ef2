#ifndef TAVRIN_NET_TRANSFER_H_
#define TAVRIN_NET_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavrin {

/// The most of an answer's body that is kept: 1 MiB. No real answer of the
/// service comes near it; an answer that goes on past it is cut there, as if
/// reading had failed at that point, so neither memory nor what is passed
/// on grows with what a peer chooses to send.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

/// The state of one transfer (one request, on one connection or more, up
/// to its final answer or its failure), filled in by libcurl's callbacks.
/// The callbacks are its static members, each called by libcurl with the
/// record as its `user` pointer; none throws.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  long status_code = 0;
  std::string status_text;    // code and reason phrase, as the server sent
  bool headers_done = false;  // the final answer's header block ended
  std::string body;
  bool body_cut = false;  // the body went on past kMaxBodyBytes
  // Why a callback stopped the transfer on a failure of its own (memory
  // ran out); null otherwise.
  const char* failure = nullptr;
  // When the connection that carries the request was ready: a reused one
  // at once, a new one when its TLS is set up.
  std::optional<Clock::time_point> opened;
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
  // The caller gave the transfer up (HttpRequest::stop_when); set by the
  // client that drives it, not by a callback.
  bool stopped = false;

  /// CURLOPT_HEADERFUNCTION: one header line of an answer, the status
  /// line included.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  /// CURLOPT_WRITEFUNCTION: a piece of the answer's body.
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  /// CURLOPT_PREREQFUNCTION: an attempt of the request starts on a
  /// connection that is open.
  static int OnPrereq(void* user, char* remote_ip, char* local_ip,
                      int remote_port, int local_port);
  /// CURLOPT_DEBUGFUNCTION: what libcurl wrote and read, and its notes.
  static int OnDebug(CURL* handle, curl_infotype type, char* data, size_t size,
                     void* user);
  /// CURLOPT_SOCKOPTFUNCTION: a new connection is being opened.
  static int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose);
};

}  // namespace tavrin

#endif  // TAVRIN_NET_TRANSFER_H_
