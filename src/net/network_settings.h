#ifndef TAVRIN_NET_NETWORK_SETTINGS_H_
#define TAVRIN_NET_NETWORK_SETTINGS_H_

#include <string>
#include <vector>

namespace tavrin {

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
  /// address and, where the credentials (everything between "scheme://",
  /// or the start when there is no scheme, and the last "@") hold a
  /// password (after the first ":"), the credentials and the password,
  /// each as written and percent-decoded. The user name is not among them,
  /// nor credentials that are a user name alone: see ProxyUser.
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

}  // namespace tavrin

#endif  // TAVRIN_NET_NETWORK_SETTINGS_H_
