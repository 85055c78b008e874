// Proxies for framed TCP connections to rendezvous servers: HTTP CONNECT,
// the same inside TLS to an HTTPS proxy, and SOCKS5. Log target
// "vex_common::proxy".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "config/records.h"
#include "net/tcp.h"

namespace proxy {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;
using Socket = asio::ip::tcp::socket;
using ByteStream = ::tcp::ByteStream;

inline constexpr std::string_view kLogTarget = "vex_common::proxy";

// ---------------------------------------------------------------------------
// Errors

enum class HttpParseKind {
    HeaderName,
    HeaderValue,
    NewLine,
    Status,
    Token,
    TooManyHeaders,
    Version,
};

// Failure kinds of the proxy URL parser.
enum class UrlParseKind {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
};

std::string_view http_parse_text(HttpParseKind kind);
std::string_view url_parse_text(UrlParseKind kind);

struct ProxyConnectError {
    struct IoError { vex::Error error; };
    struct TargetParseError { std::string text; };
    struct HttpParseError { HttpParseKind kind; };
    struct MaximumResponseHeaderLengthExceeded { std::size_t length; };
    struct EndOfFile {};
    struct UrlBadScheme { std::string text; };
    struct UrlParseScheme { UrlParseKind kind; };
    struct NoHttpCode {};
    struct HttpCode200 { std::uint16_t code; };
    struct AddressResolutionFailed { std::string text; };
    struct SystemTlsError { vex::Error error; };

    // The alternatives' order is fixed: the index is the `code` of the
    // error object made by `to_error`.
    using Variant = std::variant<IoError, TargetParseError, HttpParseError,
                                 MaximumResponseHeaderLengthExceeded, EndOfFile, UrlBadScheme,
                                 UrlParseScheme, NoHttpCode, HttpCode200,
                                 AddressResolutionFailed, SystemTlsError>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T>
    ProxyConnectError(T v) : value(std::move(v)) {}

    std::string text() const;
    // Variant name with the payload's debug form in parentheses.
    std::string debug() const;
    std::size_t index() const { return value.index(); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    // The project's error object: `code` is the alternative's index, the
    // message is `text()`; an I/O payload is kept as the cause.
    vex::Error to_error() const;
};

// Debug form of an I/O error as this module prints it.

template <class T>
using ProxyResult = std::expected<T, ProxyConnectError>;

// ---------------------------------------------------------------------------
// Byte streams a proxy connection yields

// Plain TCP connection.
std::unique_ptr<ByteStream> make_tcp_stream(Socket socket);

// A read buffer of kCapacity bytes over another stream; `leftover` bytes are
// read first. Writes go straight through: the framed writer above already
// collects whole frames.
class BufferedStream final : public ByteStream {
public:
    static constexpr std::size_t kCapacity = 8192;
    BufferedStream(std::unique_ptr<ByteStream> inner, std::vector<std::uint8_t> leftover = {});

    asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
    asio::awaitable<vex::Status> shutdown() override;

    // Bytes waiting in the read buffer.
    std::size_t buffered() const { return read_buf_.size() - read_pos_; }

private:
    std::unique_ptr<ByteStream> inner_;
    std::vector<std::uint8_t> read_buf_;
    std::size_t read_pos_ = 0;
};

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

// A parsed URL (the subset of the WHATWG URL Standard that proxy URLs need).
struct ParsedUrl {
    std::string scheme;
    std::string username;  // percent-encoded, as in href
    std::string password;
    std::optional<std::string> host;  // serialised; IPv6 in brackets
    std::optional<std::uint16_t> port;  // none when absent or the default
    std::string path;  // serialised
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string href() const;
};

// Plain WHATWG parse; failures are UrlParseScheme.
ProxyResult<ParsedUrl> parse_url(std::string_view text);
// As `parse_url`, and a URL without a host is UrlBadScheme with its href.
ProxyResult<ParsedUrl> parse_proxy_url(std::string_view text);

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

std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port);

// Limits of the proxy's answer to CONNECT.
inline constexpr std::size_t kMaxResponseHeaderLength = 4096;
inline constexpr std::size_t kMaxResponseHeaders = 16;

// The CONNECT request and the check of the answer; the result is the stream
// behind 8192-byte buffers, bytes after the answer waiting to be read.
asio::awaitable<ProxyResult<std::unique_ptr<ByteStream>>> http_tunnel(
    std::unique_ptr<ByteStream> stream, const Proxy& proxy, const ProxyTarget& target);

// One attempt of the HTTPS chain; tls::next_tls_attempt says which comes next.
struct HttpsAttempt {
    std::optional<Socket> connection;
    Endpoint local;
    Endpoint proxy_addr;
    std::string url;
    std::optional<bool> accept_invalid;
    std::optional<bool> first_accept_invalid;
    bool tls_type_cached = false;
};

asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_library_tls(
    const Proxy& proxy, HttpsAttempt attempt, const ProxyTarget& target);
asio::awaitable<vex::Result<std::unique_ptr<ByteStream>>> connect_https_native(
    const Proxy& proxy, std::optional<Socket> connection, Endpoint local,
    Endpoint proxy_addr, const ProxyTarget& target, std::string url, bool accept_invalid);

}  // namespace proxy
