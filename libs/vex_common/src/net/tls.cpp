/*
 * Remembers, per URL authority, which TLS kind last worked and whether it accepted unverified
 * certificates, in two maps behind read-write locks. It also decides the next step of a fallback
 * chain after a failed handshake. For the system kind it builds OpenSSL client contexts; verifying
 * contexts share one root store, loaded on first use and cached until a test resets it.
 * prepare_client then sets up each SSL for the host it connects to. The insecure-fallback answer
 * depends on an option that an installed lookup can override.
 */
#include "net/tls.h"

#include <cstdlib>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "config/options.h"

namespace tls {

namespace {

constexpr std::string_view kDefaultSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

vex::RwLock<OptionLookup>& option_lookup() {
    static vex::RwLock<OptionLookup> lookup;
    return lookup;
}

// The read lock is released when the block ends, before the config fallback runs. An installed
// lookup takes priority whenever it is non-empty.
std::string option(const std::string& key) {
    {
        auto guard = option_lookup().read();
        if (*guard) return (*guard)(key);
    }
    return config::option_value(key);
}

bool is_plain_scheme(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("http://");
}

// Only the oldest queued error is described, and the whole queue is then cleared so later calls do
// not report stale errors. Text past 255 characters is cut.
vex::Error openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    std::string text(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return vex::Error(vex::ErrorKind::Other, std::move(text));
}

}  // namespace

std::string_view type_name(TlsType type) {
    switch (type) {
        case TlsType::Plain: return "Plain";
        case TlsType::SystemTls: return "SystemTls";
        case TlsType::LibraryTls: return "LibraryTls";
    }
    // This return covers values outside the enumerators.
    return "Plain";
}

std::string_view label(TlsType type) {
    switch (type) {
        case TlsType::Plain: return "plain";
        case TlsType::SystemTls: return "system-tls";
        case TlsType::LibraryTls: return "library-tls";
    }
    return "plain";
}

vex::RwLock<TypeCache>& TLS_TYPE_CACHE() {
    static vex::RwLock<TypeCache> cache;
    return cache;
}

vex::RwLock<InsecureCache>& TLS_INSECURE_CACHE() {
    static vex::RwLock<InsecureCache> cache;
    return cache;
}

void set_option_lookup(OptionLookup lookup) { *option_lookup().write() = std::move(lookup); }

std::string_view domain_of(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    // User information can only sit inside the authority: an '@' in the path
    // or query must not pick the key, or one host's flags would apply to another.
    rest = rest.substr(0, rest.find_first_of("/?"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest;
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
    if (is_plain_scheme(url)) return TlsType::Plain;
    auto key = domain_of(url);
    auto cache = TLS_TYPE_CACHE().read();
    auto it = cache->find(key);
    if (it == cache->end()) return std::nullopt;
    return it->second;
}

std::optional<bool> cached_insecure_fallback(std::string_view url) {
    // The option must be exactly "Y". Otherwise the answer is a definite false, and nullopt is
    // returned only for a domain never remembered.
    if (option("allow-insecure-tls-fallback") != "Y") return false;
    if (is_plain_scheme(url)) return false;
    auto key = domain_of(url);
    auto cache = TLS_INSECURE_CACHE().read();
    auto it = cache->find(key);
    if (it == cache->end()) return std::nullopt;
    return it->second;
}

void remember_tls_type(std::string_view url, TlsType type, bool accept_invalid) {
    if (is_plain_scheme(url)) return;
    std::string key(domain_of(url));
    // Both maps use the same key, and insert_or_assign overwrites the previous result for that
    // authority.
    TLS_TYPE_CACHE().write()->insert_or_assign(key, type);
    TLS_INSECURE_CACHE().write()->insert_or_assign(std::move(key), accept_invalid);
}

void reset_tls_cache() {
    TLS_TYPE_CACHE().write()->clear();
    TLS_INSECURE_CACHE().write()->clear();
}

std::optional<TlsAttempt> next_tls_attempt(const TlsAttempt& failed, std::optional<bool> first_accept_invalid,
                                           bool system_retries_insecure) {
    // Only whether each flag is present is tested, so an explicit false counts as set. A
    // LibraryTls attempt with no flag goes to LibraryTls accepting invalid certificates, then to
    // SystemTls with the first flag unless the kind was cached.
    switch (failed.type) {
        case TlsType::LibraryTls:
            if (!failed.accept_invalid) return TlsAttempt{TlsType::LibraryTls, true, failed.type_cached};
            if (failed.type_cached) return std::nullopt;
            return TlsAttempt{TlsType::SystemTls, first_accept_invalid, false};
        case TlsType::SystemTls:
            if (!failed.accept_invalid && system_retries_insecure)
                return TlsAttempt{TlsType::SystemTls, true, failed.type_cached};
            return std::nullopt;
        case TlsType::Plain:
            return std::nullopt;
    }
    return std::nullopt;
}

const std::string& system_roots_path() {
    // The path is computed on the first call only; an unset or empty variable selects the default,
    // and later changes to the environment are not seen.
    static const std::string path = [] {
        const char* env = std::getenv("NIMBREL_SYSTEM_ROOTS");
        return std::string(env && *env ? env : kDefaultSystemRoots);
    }();
    return path;
}

namespace {

using StorePtr = std::shared_ptr<X509_STORE>;

// The system store once it has been read; its path is fixed for the life of
// the process.
vex::Mutex<StorePtr>& system_roots() {
    static vex::Mutex<StorePtr> roots;
    return roots;
}

// The system store's roots, read once and shared by every context (an
// X509_STORE is safe to share between contexts and threads): the store holds
// a hundred-odd certificates, and a server list can ask for many handshakes
// at once. An unreadable file leaves no roots, so every verifying handshake
// fails, as with an empty trust store.
vex::Result<StorePtr> system_root_store() {
    // The lock is held while the file loads, so concurrent first callers read it only once.
    auto roots = system_roots().lock();
    if (*roots) return *roots;
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    if (!store) return vex::fail(openssl_error("cannot create the system certificate store"));
    // A failed load is not reported: the error queue is cleared and the possibly empty store is
    // cached anyway.
    if (X509_STORE_load_file(store.get(), system_roots_path().c_str()) != 1) ERR_clear_error();
    *roots = store;
    return store;
}

}  // namespace

vex::Result<boost::asio::ssl::context> system_context(bool accept_invalid) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return vex::fail(openssl_error("cannot create the system TLS context"));
    boost::asio::ssl::context context(ctx);  // owns ctx from here on
    // In this mode the root store is never loaded.
    if (accept_invalid) {
        // Nothing is verified against roots.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    auto store = system_root_store();
    if (!store) return vex::fail(std::move(store.error()));
    SSL_CTX_set1_cert_store(ctx, store->get());  // takes a reference
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
}

// Resetting the pointer makes the next verifying context load the file again; contexts already
// made keep their own reference to the old store.
void reload_system_roots_for_test() { system_roots().lock()->reset(); }

vex::Status prepare_client(SSL* ssl, std::string_view host) {
    std::string name(host);
    boost::system::error_code ec;
    // IP literals get no server name indication and are checked against the certificate's
    // addresses; names get both server name indication and host name checking.
    boost::asio::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
            return vex::fail(openssl_error("cannot set the expected server address"));
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        return vex::fail(openssl_error("cannot set the server name"));
    if (SSL_set1_host(ssl, name.c_str()) != 1)
        return vex::fail(openssl_error("cannot set the expected server name"));
    return {};
}

}  // namespace tls
