// One connection to a rendezvous server, framed TCP or websocket, carrying
// whole RendezvousEnvelope messages.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/rendezvous.h"
#include "net/tcp.h"
#include "net/websocket.h"

namespace stream {

namespace asio = boost::asio;

inline constexpr std::uint64_t kDefaultReceiveTimeoutMs = 18000;
// Envelope alternative passed over by receive_timeout.
inline constexpr std::uint32_t kSkippedAlternative = 25;

class Transport {
public:
    using Inner = std::variant<tcp::TcpTransport, websocket::WsTransport>;

    explicit Transport(tcp::TcpTransport t) : inner(std::move(t)) {}
    explicit Transport(websocket::WsTransport t) : inner(std::move(t)) {}

    // Encodes and sends one envelope as one frame or one binary message.
    asio::awaitable<vex::Status> send(const rendezvous::RendezvousEnvelope& envelope);
    // The next envelope within `timeout_ms` (18000 when none), each of at most
    // two reads limited afresh. An envelope of alternative 25 is passed over;
    // a time-out, end of stream, receive error or unparsable payload gives
    // nullopt, and the transport stays usable.
    asio::awaitable<std::optional<rendezvous::RendezvousEnvelope>> receive_timeout(
        std::optional<std::uint64_t> timeout_ms = std::nullopt);
    // As receive_timeout, except that a payload refused for its size is that
    // error ("Too big packet"): the caller gives up on such a peer.
    asio::awaitable<vex::Result<std::optional<rendezvous::RendezvousEnvelope>>> receive_bounded(
        std::optional<std::uint64_t> timeout_ms = std::nullopt);
    tcp::Endpoint local_addr() const;

    bool is_tcp() const { return inner.index() == 0; }

    Inner inner;
};

}  // namespace stream
