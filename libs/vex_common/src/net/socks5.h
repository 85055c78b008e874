// SOCKS5 client handshake (RFC 1928) with the user name and password method
// (RFC 1929), run over an already connected stream.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/proxy.h"

namespace socks5 {

// Greeting, optional sub-negotiation and CONNECT to `target`; afterwards the
// stream carries the target's bytes. A user name or password longer than
// 255 bytes is refused (InvalidInput) before anything is sent.
boost::asio::awaitable<vex::Status> handshake(tcp::ByteStream& stream,
                                              const proxy::ProxyTarget& target,
                                              const std::optional<proxy::ProxyAuth>& auth);

// Text of a reply code other than success.
std::string_view reply_text(std::uint8_t code);

}  // namespace socks5
