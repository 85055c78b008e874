// Client configuration of the linked TLS library (LibraryTls).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace verifier {

// An OpenSSL client context; a connection made from it still needs
// tls::prepare_client for the server's name.
using ClientConfig = boost::asio::ssl::context;

// TLS 1.2 to 1.3, no client certificate. With `accept_any` the server's
// certificate is not verified (the handshake signature still is) and no root
// is loaded; otherwise the built-in roots plus the native ones
// (SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store) verify it.
// A new context on every call. The roots are parsed once and shared by
// every context (again only when SSL_CERT_FILE / SSL_CERT_DIR change).
vex::Result<ClientConfig> client_config(bool accept_any);

// The text form of the verifier used in accept-any mode.
inline constexpr std::string_view kNoVerifierName = "NoVerifier";

// Test only: replaces the built-in roots with `pem` (an empty text leaves
// none); `restore_builtin_roots_for_test` goes back to the embedded list.
void set_builtin_roots_for_test(std::string pem);
void restore_builtin_roots_for_test();
// Number of certificates in the embedded list.
std::size_t builtin_root_count();

}  // namespace verifier
