// TLS kinds of websocket and HTTPS-proxy connections, and the per-domain
// memory of which kind (and whether an unverified certificate) worked last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "base/sync.h"

namespace tls {

enum class TlsType : std::uint8_t {
    Plain = 0,
    SystemTls = 1,  // the operating system's TLS (stand-in: OpenSSL over the system store)
    LibraryTls = 2, // the linked TLS library, configured by verifier::client_config
};

// "Plain", "SystemTls", "LibraryTls".
std::string_view type_name(TlsType type);
// The short label log texts use for a TLS implementation: "system-tls",
// "library-tls" ("plain" for Plain).
std::string_view label(TlsType type);

using TypeCache = std::map<std::string, TlsType, std::less<>>;
using InsecureCache = std::map<std::string, bool, std::less<>>;

vex::RwLock<TypeCache>& TLS_TYPE_CACHE();
vex::RwLock<InsecureCache>& TLS_INSECURE_CACHE();

// The cache key of a URL: its authority without user information, port kept.
// Returns a slice of `url`.
std::string_view domain_of(std::string_view url);

std::optional<TlsType> cached_tls_type(std::string_view url);
std::optional<bool> cached_insecure_fallback(std::string_view url);
void remember_tls_type(std::string_view url, TlsType type, bool accept_invalid);
void reset_tls_cache();

// The option "allow-insecure-tls-fallback" is read with config::option_value
// unless a lookup is installed here (tests); nullptr goes back to it.
using OptionLookup = std::function<std::string(std::string_view key)>;
void set_option_lookup(OptionLookup lookup);

// One attempt of a TLS fallback chain: which implementation, whether
// certificates that fail verification are accepted (none: not asked yet),
// and whether the implementation came from the cache.
struct TlsAttempt {
    TlsType type = TlsType::LibraryTls;
    std::optional<bool> accept_invalid;
    bool type_cached = false;
    bool operator==(const TlsAttempt&) const = default;
};

// The steps of a chain after a failed handshake, the same for every user
// ("flag" is `accept_invalid`):
//   LibraryTls, flag not set         -> LibraryTls accepting invalid certificates
//   LibraryTls, flag set, cached     -> end (the cached kind is not left)
//   LibraryTls, flag set             -> SystemTls with the chain's first flag
//   SystemTls, flag not set          -> SystemTls accepting invalid certificates,
//                                       where the user retries the system kind
//   anything else                    -> end
// `first_accept_invalid` is the flag the chain started with.
std::optional<TlsAttempt> next_tls_attempt(const TlsAttempt& failed, std::optional<bool> first_accept_invalid,
                                           bool system_retries_insecure);

// The stand-in of the operating system's trust store: the PEM file named by
// NIMBREL_SYSTEM_ROOTS (read once), else the Debian bundle.
const std::string& system_roots_path();

// The client context of the operating system's TLS: only the system store's
// roots (never SSL_CERT_FILE/SSL_CERT_DIR), library defaults otherwise, and
// certificates that fail verification accepted when `accept_invalid` (no
// roots then). The store is read once and shared by every context.
vex::Result<boost::asio::ssl::context> system_context(bool accept_invalid);
// Test only: the next verifying context reads the system store's file again.
void reload_system_roots_for_test();

// Sets up `ssl` for a connection to `host` (a DNS name or an IP literal
// without brackets): server name indication for names, and the name or
// address the certificate must carry when the context verifies.
vex::Status prepare_client(SSL* ssl, std::string_view host);

}  // namespace tls
