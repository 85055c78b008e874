// Outgoing connections to rendezvous servers: the websocket address rule,
// framed TCP directly or through the configured proxy, and the small text
// operations on server addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace socket_client {

inline constexpr std::string_view IPV6_PATTERN =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";
inline constexpr std::string_view IPV4_PATTERN =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";

// The largest payload read from a rendezvous server. The largest honest
// reply (a server list of 64 host names) is a few KiB; above this a frame is
// refused from its header ("Too big packet"), so no reply can cost the
// service more than a few MB however it is built.
inline constexpr std::uint64_t kMaxServerPayload = 128 * 1024;

bool is_ipv6_text(std::string_view text);
bool is_ipv4_text(std::string_view text);

// Host and port of "host:port" or "[v6]:port" (the host keeps its brackets);
// none for anything else, a bare IPv6 literal or a port that is not > 0.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);
std::string with_default_port(std::string_view text);
std::string shift_port(std::string_view text, std::int32_t offset);
// The websocket URL of a server text when "allow-websocket" is "Y", else the
// text unchanged.
std::string to_websocket_url(std::string_view text);

// A websocket when the address rule gives a websocket URL, else framed TCP
// (through the configured proxy when there is one). Either reads payloads of
// at most kMaxServerPayload.
boost::asio::awaitable<vex::Result<stream::Transport>> connect_server(std::string server,
                                                                      std::uint64_t timeout_ms);
// Framed TCP to `target`, through the configured proxy when there is one,
// else directly; bound to `local` when given. Reads frames of at most
// kMaxServerPayload.
boost::asio::awaitable<vex::Result<stream::Transport>> connect_transport(
    std::string target, std::optional<tcp::Endpoint> local, std::uint64_t timeout_ms);

}  // namespace socket_client
