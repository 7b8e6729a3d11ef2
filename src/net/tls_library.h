#ifndef TAVRIN_NET_TLS_LIBRARY_H_
#define TAVRIN_NET_TLS_LIBRARY_H_

#include <string>

namespace tavrin {

/// Starts OpenSSL for the process, before libcurl does: without the
/// clean-up at exit, which would only free memory just before the process
/// ends. Where OpenSSL is linked into the program (the portable flavour),
/// also without loading the texts of its error codes, a table of some
/// thousand entries that only a failure needs: WithErrorWords loads it
/// when one is described. Returns false when OpenSSL cannot start.
bool StartTlsLibrary();

/// `text` with every OpenSSL error code in it shown with OpenSSL's words.
/// libcurl describes a TLS failure with the code as OpenSSL formats it, and
/// OpenSSL shows the parts whose texts it has not loaded as numbers:
/// "error:0A000410:lib(20)::reason(1040)" becomes
/// "error:0A000410:SSL routines::sslv3 alert handshake failure". The texts
/// are loaded the first time one is needed. Anything else in `text` stays
/// as it is.
std::string WithErrorWords(std::string text);

}  // namespace tavrin

#endif  // TAVRIN_NET_TLS_LIBRARY_H_
