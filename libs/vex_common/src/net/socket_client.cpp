#include "net/socket_client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/options.h"
#include "config/proxy_settings.h"
#include "config/rendezvous_servers.h"
#include "net/proxy.h"
#include "net/websocket.h"

#include <vector>

namespace socket_client {

namespace {

// The pattern is compiled once on first use, and function-local static initialisation is
// thread-safe.
const RE2& ipv6_re() {
    static const RE2 re{std::string(IPV6_PATTERN)};
    return re;
}
const RE2& ipv4_re() {
    static const RE2 re{std::string(IPV4_PATTERN)};
    return re;
}

// Splits at every separator and keeps empty pieces. For example, "a::b" split on ":" gives "a",
// "", "b", and text without the separator gives one piece.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// A port: signed 32-bit decimal, optional sign, counted only when > 0.
std::optional<std::int32_t> parse_port(std::string_view s) {
    // Accepts an optional sign and digits only. The cap at 2147483648 stops int64 overflow on long
    // inputs. "+80" gives 80, while "0", "-5" and "" give nullopt.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 2147483648LL) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v <= 0) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// A port plus an offset, wrapping like the signed 32-bit sum it stands for
// (ports up to 2147483647 are accepted).
std::int32_t wrapping_add(std::int32_t port, std::int32_t offset) {
    // Adds in unsigned arithmetic, avoiding signed overflow. For example, 2147483647 + 2 gives
    // -2147483647.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(port) + static_cast<std::uint32_t>(offset));
}

struct HostPort {
    std::string host;
    std::int32_t port;
    bool bracketed;
};

std::optional<HostPort> host_port(std::string_view t) {
    // IPv6-looking text must be bracketed and split on "]:" into exactly two parts. The host keeps
    // its brackets, so "[::1]:8080" gives host "[::1]" and port 8080.
    if (is_ipv6_text(t)) {
        if (t.empty() || t.front() != '[') return std::nullopt;
        auto parts = split_all(t, "]:");
        if (parts.size() != 2) return std::nullopt;
        auto port = parse_port(parts[1]);
        if (!port) return std::nullopt;
        return HostPort{std::string(parts[0]) + "]", *port, true};
    }
    // Other text must contain exactly one colon, so "a:b:c" and text without a port are rejected.
    if (t.find(':') == std::string_view::npos) return std::nullopt;
    auto parts = split_all(t, ":");
    if (parts.size() != 2) return std::nullopt;
    auto port = parse_port(parts[1]);
    if (!port) return std::nullopt;
    return HostPort{std::string(parts[0]), *port, false};
}

}  // namespace

bool is_ipv6_text(std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ipv6_re());
}

bool is_ipv4_text(std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ipv4_re());
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
    auto hp = host_port(text);
    if (!hp) return std::nullopt;
    return std::pair{hp->host, hp->port};
}

// A bare IPv6 address is bracketed and given the default port. Any other text that already has a
// colon is returned unchanged.
std::string with_default_port(std::string_view t) {
    if (is_ipv6_text(t)) {
        if (t.front() == '[') return std::string(t);
        return fmt::format("[{}]:{}", t, config::RENDEZVOUS_PORT);
    }
    if (t.find(':') != std::string_view::npos) return std::string(t);
    return std::string(t) + ":" + std::to_string(config::RENDEZVOUS_PORT);
}

// Text that does not parse as host and port is returned unchanged. A bracketed IPv6 host keeps its
// brackets in the result.
std::string shift_port(std::string_view t, std::int32_t offset) {
    auto hp = host_port(t);
    if (!hp) return std::string(t);
    return hp->host + ":" + std::to_string(wrapping_add(hp->port, offset));
}

std::string to_websocket_url(std::string_view t) {
    if (config::option_value("allow-websocket") != "Y") return std::string(t);
    if (t.empty()) return {};
    if (t.starts_with("ws://") || t.starts_with("wss://")) return std::string(t);
    auto hp = host_port(t);
    if (!hp) return std::string(t);
    // The reference port comes from the configured rendezvous server when that parses, and
    // otherwise from the default port.
    std::int32_t reference = config::RENDEZVOUS_PORT;
    if (auto configured = split_host_port(config::rendezvous_server())) reference = configured->second;
    // Ports near the reference are rendezvous ports; others are relays.
    bool rendezvous = hp->port == reference || hp->port == reference - 1;
    // With a reference of 100, port 100 maps to 102, port 99 maps to 102 as well, and a relay port
    // of 105 maps to 107.
    std::int32_t ws_port = wrapping_add(hp->port, hp->port == reference - 1 ? 3 : 2);
    // A literal IP keeps the computed port. A host name instead gets a path, with no port, and
    // uses wss when the api-server option starts with "https".
    if (is_ipv4_text(t) || is_ipv6_text(t)) return "ws://" + hp->host + ":" + std::to_string(ws_port);
    std::string api = config::option_value("api-server");
    std::string scheme = api.size() >= 5 && api.starts_with("https") ? "wss" : "ws";
    return scheme + "://" + hp->host + (rendezvous ? "/ws/id" : "/ws/relay");
}

boost::asio::awaitable<vex::Result<stream::Transport>> connect_server(std::string server,
                                                                      std::uint64_t timeout_ms) {
    std::string url = to_websocket_url(server);
    // Falls back to plain TCP when the address could not be turned into a WebSocket URL.
    if (url.starts_with("ws://") || url.starts_with("wss://")) {
        auto ws = co_await websocket::connect(std::move(url), timeout_ms);
        if (!ws) co_return std::unexpected(ws.error());
        ws->set_max_payload(kMaxServerPayload);
        co_return stream::Transport(std::move(*ws));
    }
    co_return co_await connect_transport(std::move(server), std::nullopt, timeout_ms);
}

namespace {

boost::asio::awaitable<vex::Result<tcp::TcpTransport>> open_tcp(std::string target,
                                                               std::optional<tcp::Endpoint> local,
                                                               std::uint64_t timeout_ms) {
    // With SOCKS5 settings, the proxy makes the connection, and the reported local address comes
    // from the proxy's result.
    if (auto settings = config::socks_proxy()) {
        auto proxy = proxy::Proxy::from_socks5_server(*settings, timeout_ms);
        if (!proxy) co_return std::unexpected(proxy.error().to_error());
        auto connected = co_await proxy->connect(target, local);
        if (!connected) co_return std::unexpected(connected.error());
        co_return tcp::TcpTransport(std::move(connected->stream), connected->local_addr);
    }
    co_return co_await tcp::TcpTransport::connect(std::move(target), local, timeout_ms);
}

}  // namespace

boost::asio::awaitable<vex::Result<stream::Transport>> connect_transport(
    std::string target, std::optional<tcp::Endpoint> local, std::uint64_t timeout_ms) {
    auto transport = co_await open_tcp(std::move(target), local, timeout_ms);
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    transport->set_max_payload(kMaxServerPayload);
    co_return stream::Transport(std::move(*transport));
}

}  // namespace socket_client
