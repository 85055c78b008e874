/*
 * Builds proxy records from URLs, parses connect targets and opens connections through a proxy.
 * Proxy::connect resolves the proxy server and parses the target. It then opens a TCP connection
 * bound to the given local endpoint, or to the wildcard address of the proxy's family. After that
 * it dispatches on the scheme: HTTP runs the CONNECT tunnel under ms_timeout, HTTPS hands over to
 * connect_https, and SOCKS5 runs its handshake on the plain TCP stream under ms_timeout. A SOCKS5
 * address is resolved once, when the record is built, while HTTP and HTTPS hosts are resolved with
 * the blocking system resolver on each connect.
 */
#include "net/proxy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/timeout.h"
#include "net/http_connect.h"
#include "net/proxy_detail.h"
#include "net/socks5.h"

namespace proxy {

using detail::Fail;
using detail::Overloaded;
using detail::target_fail;
using detail::url_fail;

// ---------------------------------------------------------------------------
// Targets

namespace {

// A strict socket-address text: a.b.c.d:port or [v6]:port, port digits only.
std::optional<Endpoint> parse_socket_addr(std::string_view s) {
    const auto parts = tcp::split_host_port(s);
    if (!parts) return std::nullopt;
    const auto port = tcp::parse_port(parts->port);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (parts->bracketed) {
        auto a = asio::ip::make_address_v6(std::string(parts->host), ec);
        if (ec) return std::nullopt;
        return Endpoint(a, *port);
    }
    if (parts->host.find(':') != std::string_view::npos) return std::nullopt;
    auto a = asio::ip::make_address_v4(std::string(parts->host), ec);
    if (ec) return std::nullopt;
    return Endpoint(a, *port);
}

}  // namespace

ProxyResult<ProxyTarget> parse_target(std::string_view text) {
    // IP literals are tried first. Anything else is split at the last colon, so "example.com:443"
    // gives TargetDomain{"example.com", 443}.
    if (auto ep = parse_socket_addr(text)) return TargetIp{*ep};
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return target_fail("invalid address format");
    auto port = tcp::parse_port(text.substr(colon + 1), true);
    if (!port) return target_fail("invalid address format");
    std::string_view host = text.substr(0, colon);
    // The host goes verbatim into the CONNECT request line and Host header.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) return target_fail("invalid address format");
    // The host is checked after the character test, so a host longer than 255 bytes with no
    // control bytes fails as overlong.
    if (host.size() > 255) return target_fail("overlong domain");
    return TargetDomain{std::string(host), *port};
}

std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target) {
    if (auto* d = std::get_if<TargetDomain>(&target)) return {d->host, d->port};
    const auto& ep = std::get<TargetIp>(target).addr;
    auto a = ep.address();
    // IPv6 is bracketed so that the port added later stays unambiguous, e.g. ::1 port 443 gives
    // "[::1]" and 443.
    if (a.is_v6()) return {fmt::format("[{}]", a.to_string()), ep.port()};
    return {a.to_string(), ep.port()};
}

// ---------------------------------------------------------------------------
// Proxy record

namespace {

// Dereferences url.host, so the parsed URL must have a host. The port is appended only when the
// URL named one, e.g. "proxy:3128".
std::string host_part(const ParsedUrl& url) {
    std::string host = *url.host;
    if (url.port) host += fmt::format(":{}", *url.port);
    return host;
}

// Blocking system resolver; an IP literal is used without a lookup.
vex::Result<std::vector<Endpoint>> system_resolve(const std::string& host,
                                                       std::uint16_t port) {
    addrinfo hints{};
    // SOCK_STREAM and AF_UNSPEC return TCP addresses of both families in the resolver's order.
    // Callers take front().
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno; other codes are described by gai_strerror.
        if (rc == EAI_SYSTEM) return vex::fail_errno(errno);
        return vex::fail(vex::ErrorKind::Other,
                         fmt::format("failed to lookup address information: {}",
                                     gai_strerror(rc)));
    }
    std::vector<Endpoint> out;
    for (auto* p = res; p; p = p->ai_next) {
        Endpoint ep;
        // An address too large for the endpoint storage is skipped, so the list can be empty even
        // when the lookup succeeds. Callers check for that.
        if (p->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
        ep.resize(p->ai_addrlen);
        out.push_back(ep);
    }
    // The list is freed only on the success path; when getaddrinfo fails, res is not freed here.
    freeaddrinfo(res);
    return out;
}

}  // namespace

ProxyResult<Proxy> Proxy::from_url(std::string_view text, std::uint64_t ms_timeout) {
    auto url = parse_proxy_url(text);
    // A URL whose scheme fails to parse is tried again as SOCKS5, so a bare "host:1080" becomes a
    // SOCKS5 proxy.
    if (!url && url.error().get<ProxyConnectError::UrlParseScheme>())
        url = parse_proxy_url("socks5://" + std::string(text));
    if (!url) return std::unexpected(url.error());

    Proxy proxy;
    if (url->scheme == "http") {
        proxy.scheme = HttpScheme{host_part(*url), std::nullopt};
    } else if (url->scheme == "https") {
        proxy.scheme = HttpsScheme{host_part(*url), std::nullopt};
    } else if (url->scheme == "socks5") {
        std::string host = *url->host;
        // Brackets are removed from an IPv6 literal before the lookup. Without a port, 1080 is
        // used.
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        auto addrs = system_resolve(host, url->port.value_or(1080));
        if (!addrs) return Fail(ProxyConnectError::IoError{addrs.error()});
        if (addrs->empty()) return url_fail(UrlParseKind::EmptyHost);
        proxy.scheme = Socks5Scheme{addrs->front(), std::nullopt};
    } else {
        return Fail(ProxyConnectError::UrlBadScheme{url->scheme});
    }
    // Credentials are set only when the password is non-empty; a username on its own is ignored.
    if (!url->password.empty()) proxy.set_auth(url->username, url->password);
    proxy.ms_timeout = ms_timeout;
    return proxy;
}

ProxyResult<Proxy> Proxy::from_socks5_server(const config::Socks5Server& server,
                                             std::uint64_t ms_timeout) {
    auto proxy = from_url(server.proxy, ms_timeout);
    if (!proxy) return proxy;
    // Configured credentials replace any from the URL, but only when both username and password
    // are non-empty.
    if (!server.username.empty() && !server.password.empty())
        proxy->set_auth(server.username, server.password);
    return proxy;
}

void Proxy::set_auth(std::string user_name, std::string password) {
    // Sets auth on whichever scheme alternative is active.
    std::visit([&](auto& s) { s.auth = ProxyAuth{std::move(user_name), std::move(password)}; },
               scheme);
}

const std::optional<ProxyAuth>& Proxy::auth() const {
    // The returned reference points into the active alternative and stays valid only while scheme
    // is not reassigned.
    return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; },
                      scheme);
}

std::string host_with_port(std::string_view host, std::uint16_t port) {
    // Any colon counts as a port already present: "proxy:8080" is kept as it is, and "proxy" with
    // 80 becomes "proxy:80".
    if (host.find(':') != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

std::string Proxy::server_address() const {
    // HTTP and HTTPS hosts fall back to ports 80 and 443. The HTTPS form is also the key for the
    // TLS caches in connect_https.
    return std::visit(
        Overloaded{
            [](const HttpScheme& s) { return host_with_port(s.host, 80); },
            [](const HttpsScheme& s) { return host_with_port(s.host, 443); },
            [](const Socks5Scheme& s) {
                auto a = s.addr.address();
                if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), s.addr.port());
                return fmt::format("{}:{}", a.to_string(), s.addr.port());
            },
        },
        scheme);
}

std::string Proxy::tls_server_name() const {
    return std::visit(Overloaded{
                          [](const HttpScheme& s) { return s.host.substr(0, s.host.find(':')); },
                          [](const HttpsScheme& s) { return s.host.substr(0, s.host.find(':')); },
                          [](const Socks5Scheme& s) { return s.addr.address().to_string(); },
                      },
                      scheme);
}

ProxyResult<Endpoint> resolve_host_port(std::string_view text, std::uint16_t default_port) {
    std::string_view host = text;
    std::uint16_t port = default_port;
    // The text is split at its first colon. If the port text does not parse, default_port stays,
    // e.g. "proxy" with 443 looks up proxy on port 443.
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        if (auto p = tcp::parse_port(text.substr(colon + 1), true)) port = *p;
    }
    auto addrs = system_resolve(std::string(host), port);
    if (!addrs) return Fail(ProxyConnectError::IoError{addrs.error()});
    // An empty address list reports the full input text.
    if (addrs->empty())
        return Fail(ProxyConnectError::AddressResolutionFailed{std::string(text)});
    return addrs->front();
}

ProxyResult<Endpoint> Proxy::resolve_server() const {
    vlog::trace(kLogTarget, "Resolving socket address");
    // Only HTTP and HTTPS hosts are looked up again here; SOCKS5 returns the address resolved in
    // from_url.
    return std::visit(Overloaded{
                          [](const HttpScheme& s) { return resolve_host_port(s.host, 80); },
                          [](const HttpsScheme& s) { return resolve_host_port(s.host, 443); },
                          [](const Socks5Scheme& s) -> ProxyResult<Endpoint> { return s.addr; },
                      },
                      scheme);
}

// ---------------------------------------------------------------------------
// Streams

std::unique_ptr<ByteStream> make_tcp_stream(Socket socket) {
    return std::make_unique<::tcp::AsioByteStream<Socket>>(std::move(socket));
}

asio::awaitable<vex::Status> write_all(ByteStream& s, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await s.write_some(data);
        if (!n) co_return std::unexpected(n.error());
        // A write that takes no bytes would make this loop spin forever, so it ends with
        // WriteZero.
        if (*n == 0) co_return vex::fail(vex::ErrorKind::WriteZero, "failed to write whole buffer");
        data = data.subspan(*n);
    }
    co_return vex::Status{};
}

// ---------------------------------------------------------------------------
// Connecting

namespace {

// Flattens the tunnel's ProxyConnectError into a vex::Error, so the tunnel can run inside
// with_timeout like the other steps.
asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> tunnel_result(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target) {
    auto t = co_await http_tunnel(std::move(stream), proxy, target);
    if (!t) co_return std::unexpected(t.error().to_error());
    co_return std::move(*t);
}

}  // namespace

asio::awaitable<vex::Result<Socket>> connect_proxy_server(Endpoint local,
                                                               Endpoint proxy_addr,
                                                               std::uint64_t ms_timeout) {
    auto ex = co_await asio::this_coro::executor;
    // Binding to local happens before the connect, which sets the source address and port.
    auto socket = ::tcp::new_bound_socket(ex, local);
    if (!socket) co_return std::unexpected(socket.error());
    auto connect = [](Socket& s, Endpoint to) -> asio::awaitable<vex::Result<bool>> {
        auto [ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        co_return true;
    };
    // Only the TCP connect is bounded here; the later proxy stages set their own time-outs.
    auto r = co_await vex::with_timeout(connect(*socket, proxy_addr), ms_timeout);
    if (!r) co_return std::unexpected(r.error());
    boost::system::error_code ec;
    // A failure to set TCP_NODELAY is ignored, and the connection is still returned.
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(*socket);
}

asio::awaitable<vex::Result<Connected>> Proxy::connect(std::string_view target_text,
                                                       std::optional<Endpoint> local) const {
    vlog::trace(kLogTarget, "Connect to proxy server");
    // The proxy is resolved before the target is parsed, so a lookup failure is reported first.
    auto proxy_addr = resolve_server();
    if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());
    auto target = parse_target(target_text);
    if (!target) co_return std::unexpected(target.error().to_error());
    // Without an explicit local endpoint, the wildcard address of the proxy's family with port 0
    // lets the system pick the source.
    Endpoint bind = local.value_or(
        proxy_addr->address().is_v6() ? Endpoint(asio::ip::tcp::v6(), 0) : Endpoint(asio::ip::tcp::v4(), 0));
    auto connection = co_await connect_proxy_server(bind, *proxy_addr, ms_timeout);
    if (!connection) co_return std::unexpected(connection.error());
    boost::system::error_code ec;
    // This is the address reported in Connected; bind itself may hold port 0.
    Endpoint local_addr = connection->local_endpoint(ec);
    if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
    // Used only in the trace logs below.
    std::string proxy_text = proxy_addr->address().is_v6()
                                 ? fmt::format("[{}]:{}", proxy_addr->address().to_string(), proxy_addr->port())
                                 : fmt::format("{}:{}", proxy_addr->address().to_string(), proxy_addr->port());

    if (std::holds_alternative<HttpScheme>(scheme)) {
        vlog::trace(kLogTarget, "Connect to remote http proxy server: {}", proxy_text);
        // The time-out covers the whole CONNECT exchange on the plain TCP stream.
        auto tunnel = co_await vex::with_timeout(
            tunnel_result(make_tcp_stream(std::move(*connection)), *this, *target), ms_timeout);
        if (!tunnel) co_return std::unexpected(tunnel.error());
        co_return Connected{std::move(*tunnel), local_addr};
    }
    if (std::holds_alternative<HttpsScheme>(scheme)) {
        vlog::trace(kLogTarget, "Connect to remote https proxy server: {}", proxy_text);
        // bind, not the actual local address, is passed on, so any fallback connection is bound
        // the same way. Time-outs are applied inside the HTTPS chain.
        auto stream = co_await connect_https(std::move(*connection), bind, *proxy_addr, *target);
        if (!stream) co_return std::unexpected(stream.error());
        co_return Connected{std::move(*stream), local_addr};
    }
    // Any scheme other than HTTP or HTTPS is handled as SOCKS5.
    vlog::trace(kLogTarget, "Connect to remote socket5 proxy server: {}", proxy_text);
    auto stream = make_tcp_stream(std::move(*connection));
    // The handshake writes and reads on the stream, and the proxy's credentials are passed along.
    // After success the same stream carries the target's data.
    auto hs = co_await vex::with_timeout(socks5::handshake(*stream, *target, auth()), ms_timeout);
    if (!hs) co_return std::unexpected(hs.error());
    co_return Connected{std::move(stream), local_addr};
}

}  // namespace proxy
