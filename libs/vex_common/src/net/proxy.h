// Proxies for framed TCP connections to rendezvous servers: HTTP CONNECT,
// the same inside TLS to an HTTPS proxy, and SOCKS5. Log target
// "vex_common::proxy".
//
// This is the proxy record and the way in; the pieces live beside it:
// proxy_error.h (errors), proxy_url.h (URL parser), http_connect.h (CONNECT
// tunnel), https_proxy.h (TLS fallback chain), socks5.h (SOCKS5 handshake).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "config/records.h"
#include "net/proxy_error.h"
#include "net/proxy_url.h"
#include "net/tcp.h"

namespace proxy {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;
using Socket = asio::ip::tcp::socket;
using ByteStream = ::tcp::ByteStream;

inline constexpr std::string_view kLogTarget = "vex_common::proxy";

// ---------------------------------------------------------------------------
// Byte streams a proxy connection yields

// Plain TCP connection.
std::unique_ptr<ByteStream> make_tcp_stream(Socket socket);

// Writes all of `data` (a write that takes nothing is WriteZero).
asio::awaitable<vex::Status> write_all(ByteStream& s, std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------
// Proxy record

struct ProxyAuth {
    std::string user_name;
    std::string password;
    bool operator==(const ProxyAuth&) const = default;
};

struct HttpScheme {
    std::string host;  // host, with ":" + port when not the scheme's default
    std::optional<ProxyAuth> auth;
};
struct HttpsScheme {
    std::string host;
    std::optional<ProxyAuth> auth;
};
struct Socks5Scheme {
    Endpoint addr;
    std::optional<ProxyAuth> auth;
};
using ProxyScheme = std::variant<HttpScheme, HttpsScheme, Socks5Scheme>;

struct TargetIp {
    Endpoint addr;
};
struct TargetDomain {
    std::string host;
    std::uint16_t port = 0;
};
using ProxyTarget = std::variant<TargetIp, TargetDomain>;

// A target text made into what the proxy is asked for. A host holding a
// control character or a space is refused, so nothing can be smuggled into
// the CONNECT request.
ProxyResult<ProxyTarget> parse_target(std::string_view text);

// Host text and port the proxy is asked for (IPv6 in brackets).
std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target);

struct Connected;

class Proxy {
public:
    ProxyScheme scheme;
    std::uint64_t ms_timeout = 0;

    static ProxyResult<Proxy> from_url(std::string_view url, std::uint64_t ms_timeout);
    static ProxyResult<Proxy> from_socks5_server(const config::Socks5Server& server,
                                                 std::uint64_t ms_timeout);

    void set_auth(std::string user_name, std::string password);
    const std::optional<ProxyAuth>& auth() const;

    std::string server_address() const;
    std::string tls_server_name() const;
    ProxyResult<Endpoint> resolve_server() const;

    // Connects to `target` through the proxy; the result holds the stream and
    // the local address of the connection to the proxy server.
    asio::awaitable<vex::Result<Connected>> connect(std::string_view target,
                                                    std::optional<Endpoint> local) const;

    // HTTPS proxies: TLS to the proxy with the fallback chain.
    asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https(
        Socket connection, Endpoint local, Endpoint proxy_addr,
        const ProxyTarget& target) const;
};

struct Connected {
    std::unique_ptr<ByteStream> stream;
    Endpoint local_addr;
};

std::string host_with_port(std::string_view host, std::uint16_t port);
ProxyResult<Endpoint> resolve_host_port(std::string_view host, std::uint16_t default_port);

// A TCP connection to the proxy from `local` (bound with address and port
// reuse), limited to `ms_timeout`.
asio::awaitable<vex::Result<Socket>> connect_proxy_server(Endpoint local,
                                                               Endpoint proxy_addr,
                                                               std::uint64_t ms_timeout);

}  // namespace proxy
