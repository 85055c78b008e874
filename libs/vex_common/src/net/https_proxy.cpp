#include "net/https_proxy.h"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/timeout.h"
#include "net/http_connect.h"
#include "net/proxy_detail.h"
#include "net/tls.h"
#include "net/verifier.h"

namespace proxy {

namespace ssl = asio::ssl;

using detail::is_alpha;
using detail::is_digit;
using detail::split;

namespace {

// TLS over a TCP connection; keeps its context alive with it. The context
// is a base listed first so that it is built before the stream and outlives it.
struct TlsContextHolder {
    std::unique_ptr<ssl::context> ctx;
};

class TlsStream final : private TlsContextHolder, public ::tcp::AsioByteStream<ssl::stream<Socket>> {
public:
    // In the second initializer, ctx is the base member, which is already built because
    // TlsContextHolder is initialized first. The SSL stream keeps a reference to that heap context
    // and takes the socket by move.
    TlsStream(Socket s, ssl::context context)
        : TlsContextHolder{std::make_unique<ssl::context>(std::move(context))},
          AsioByteStream(ssl::stream<Socket>(std::move(s), *ctx)) {}

    // Gives tls_stage the SSL stream, for the native handle and for the handshake.
    ssl::stream<Socket>& ssl_stream() { return get(); }
};

// Outcome of one HTTPS attempt: a proxy error may lead to a further attempt,
// any other error (time-out, TCP connect) ends the chain.
struct AttemptError {
    std::variant<ProxyConnectError, vex::Error> error;
    // Flattens the variant into one vex::Error: a ProxyConnectError converts through its own
    // to_error, and any other error is returned as stored.
    vex::Error to_error() const {
        if (auto* p = std::get_if<ProxyConnectError>(&error)) return p->to_error();
        return std::get<vex::Error>(error);
    }
};
using Attempt = std::expected<std::unique_ptr<ByteStream>, AttemptError>;

// Which overload is called sets the variant alternative, and that alternative decides whether
// library_attempt may fall back to another attempt.
Attempt attempt_fail(ProxyConnectError e) { return std::unexpected(AttemptError{std::move(e)}); }
Attempt attempt_fail(vex::Error e) { return std::unexpected(AttemptError{std::move(e)}); }

// Turns an attempt into the public result: a stream passes through, and an error is flattened by
// AttemptError::to_error.
vex::Result<std::unique_ptr<ByteStream>> to_result(Attempt a) {
    if (a) return std::move(*a);
    return std::unexpected(a.error().to_error());
}

// A name the TLS library takes as a server name: an IP address or a DNS name
// (labels of letters, digits, '-' and '_', not starting or ending with '-').
bool valid_server_name(std::string_view name) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(name), ec);
    if (!ec) return true;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    auto labels = split(name, '.');
    for (auto label : labels) {
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '_')) return false;
    }
    auto last = labels.back();
    return !std::all_of(last.begin(), last.end(), is_digit);
}

// Handshake with the proxy and the CONNECT tunnel inside TLS.
asio::awaitable<Attempt> tls_stage(const Proxy& proxy, Socket connection, ssl::context ctx,
                                   const ProxyTarget& target, bool system_tls) {
    // Setup and handshake failures become a ProxyConnectError of either kind, so they can still
    // lead to a fallback. Only the kind shows which TLS path failed.
    auto wrap = [system_tls](vex::Error e) -> ProxyConnectError {
        if (system_tls) return ProxyConnectError::SystemTlsError{std::move(e)};
        return ProxyConnectError::IoError{std::move(e)};
    };
    auto stream = std::make_unique<TlsStream>(std::move(connection), std::move(ctx));
    // Runs on the native handle with the proxy's TLS server name before the handshake; if it
    // fails, the attempt fails through wrap.
    if (auto p = tls::prepare_client(stream->ssl_stream().native_handle(), proxy.tls_server_name()); !p)
        co_return attempt_fail(wrap(p.error()));
    // as_tuple hands a handshake failure back as an error code instead of an exception.
    auto [ec] = co_await stream->ssl_stream().async_handshake(ssl::stream_base::client,
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return attempt_fail(wrap(vex::Error::from_error_code(ec)));
    // The TLS stream moves into the tunnel. A tunnel error is already a ProxyConnectError, so it
    // may lead to a fallback.
    auto tunnel = co_await http_tunnel(std::move(stream), proxy, target);
    if (!tunnel) co_return attempt_fail(std::move(tunnel.error()));
    co_return std::move(*tunnel);
}

// The time-out covers the handshake and the CONNECT exchange together. On expiry the result is a
// plain vex::Error, which is not a ProxyConnectError, so library_attempt stops the chain.
asio::awaitable<Attempt> timed_tls_stage(const Proxy& proxy, Socket connection, ssl::context ctx,
                                         const ProxyTarget& target, bool system_tls) {
    co_return co_await vex::with_timeout(tls_stage(proxy, std::move(connection), std::move(ctx), target, system_tls),
                                    proxy.ms_timeout, [] { return attempt_fail(vex::Error::timeout()); });
}

// Reuses the given connection, or opens a new one bound to local. This path does not fall back
// further: any error is returned as it is.
asio::awaitable<Attempt> native_attempt(const Proxy& proxy, std::optional<Socket> connection,
                                        Endpoint local, Endpoint proxy_addr,
                                        const ProxyTarget& target, const std::string& url,
                                        bool accept_invalid) {
    if (!connection) {
        auto c = co_await connect_proxy_server(local, proxy_addr, proxy.ms_timeout);
        if (!c) co_return attempt_fail(c.error());
        connection.emplace(std::move(*c));
    }
    auto ctx = tls::system_context(accept_invalid);
    if (!ctx) co_return attempt_fail(ProxyConnectError::SystemTlsError{ctx.error()});
    auto r = co_await timed_tls_stage(proxy, std::move(*connection), std::move(*ctx), target, true);
    // Only success is recorded, so a failed system attempt leaves the cache unchanged.
    if (r) tls::remember_tls_type(url, tls::TlsType::SystemTls, accept_invalid);
    co_return r;
}

asio::awaitable<Attempt> library_attempt(const Proxy& proxy, HttpsAttempt a, const ProxyTarget& target) {
    if (!a.connection) {
        auto c = co_await connect_proxy_server(a.local, a.proxy_addr, proxy.ms_timeout);
        if (!c) co_return attempt_fail(c.error());
        a.connection.emplace(std::move(*c));
    }
    Attempt r;
    // A bad server name fails as AddressResolutionFailed. That is a ProxyConnectError, so the
    // fallback step is still consulted.
    if (!valid_server_name(proxy.tls_server_name())) {
        r = attempt_fail(ProxyConnectError::AddressResolutionFailed{"invalid dns name"});
    } else if (auto ctx = verifier::client_config(a.accept_invalid == true); !ctx) {
        // The verifier's config error becomes an Other I/O error that keeps the original error as
        // its cause.
        vex::Error io(vex::ErrorKind::Other, ctx.error().text());
        io.with_cause(ctx.error());
        r = attempt_fail(ProxyConnectError::IoError{std::move(io)});
    } else {
        r = co_await timed_tls_stage(proxy, std::move(*a.connection), std::move(*ctx), target, false);
    }
    // Closes the TCP connection whether or not it was used. Each later attempt is given nullopt
    // and connects afresh.
    a.connection.reset();
    if (r) {
        tls::remember_tls_type(a.url, tls::TlsType::LibraryTls, a.accept_invalid == true);
        co_return r;
    }
    const auto* e = std::get_if<ProxyConnectError>(&r.error().error);
    if (!e) co_return r;  // a time-out or a failed TCP connect ends the chain
    // Describes the attempt that just failed, including whether its TLS type came from the cache.
    const tls::TlsAttempt failed{tls::TlsType::LibraryTls, a.accept_invalid, a.tls_type_cached};
    const auto step = tls::next_tls_attempt(failed, a.first_accept_invalid, false);
    // With no next step, the last error is logged and returned.
    if (!step) {
        vlog::error(kLogTarget, "Failed to connect to HTTPS proxy server with {}: {}.",
                    tls::label(tls::TlsType::LibraryTls), e->debug());
        co_return r;
    }
    if (step->type == tls::TlsType::LibraryTls) {
        vlog::warn(kLogTarget, "Falling back to {} (accept invalid cert) for HTTPS proxy server.",
                   tls::label(tls::TlsType::LibraryTls));
        // The next library attempt carries the step's accept_invalid and cached flag, and keeps
        // first_accept_invalid from the first attempt.
        HttpsAttempt next{std::nullopt, a.local, a.proxy_addr, a.url, step->accept_invalid, a.first_accept_invalid,
                          step->type_cached};
        co_return co_await library_attempt(proxy, std::move(next), target);
    }
    vlog::warn(kLogTarget, "Falling back to {} for HTTPS proxy server.", tls::label(tls::TlsType::SystemTls));
    // An unset accept_invalid from the step becomes false for the system TLS path.
    co_return co_await native_attempt(proxy, std::nullopt, a.local, a.proxy_addr, target, a.url,
                                      step->accept_invalid.value_or(false));
}

}  // namespace

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_library_tls(
    const Proxy& proxy, HttpsAttempt attempt, const ProxyTarget& target) {
    co_return to_result(co_await library_attempt(proxy, std::move(attempt), target));
}

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_native(
    const Proxy& proxy, std::optional<Socket> connection, Endpoint local,
    Endpoint proxy_addr, const ProxyTarget& target, std::string url, bool accept_invalid) {
    co_return to_result(co_await native_attempt(proxy, std::move(connection), local, proxy_addr,
                                                target, url, accept_invalid));
}

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> Proxy::connect_https(
    Socket connection, Endpoint local, Endpoint proxy_addr,
    const ProxyTarget& target) const {
    std::string url = "https://" + server_address();
    auto kind = tls::cached_tls_type(url);
    auto flag = tls::cached_insecure_fallback(url);
    if (kind == tls::TlsType::SystemTls)
        co_return co_await connect_https_native(*this, std::move(connection), local, proxy_addr,
                                                target, url, flag.value_or(false));
    // The cache holding Plain for an HTTPS proxy is reported as an error rather than followed.
    if (kind == tls::TlsType::Plain)
        co_return vex::fail(vex::ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
    // Any other cached value, including none, starts the library chain. Both insecure flags begin
    // as the cached flag, and tls_type_cached records whether the cache chose LibraryTls.
    HttpsAttempt attempt{std::move(connection), local, proxy_addr, url, flag, flag,
                         kind == tls::TlsType::LibraryTls};
    co_return co_await connect_https_library_tls(*this, std::move(attempt), target);
}

}  // namespace proxy
