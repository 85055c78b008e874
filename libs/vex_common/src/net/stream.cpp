
#include "net/stream.h"

#include <chrono>

namespace stream {

using rendezvous::RendezvousEnvelope;
using Received = vex::Result<std::optional<tcp::Bytes>>;

asio::awaitable<vex::Status> Transport::send(const RendezvousEnvelope& envelope) {
    auto bytes = RendezvousEnvelope::encode(envelope);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (auto* t = std::get_if<tcp::TcpTransport>(&inner)) co_return co_await t->send(std::move(*bytes));
    co_return co_await std::get<websocket::WsTransport>(inner).send(std::move(*bytes));
}

asio::awaitable<std::optional<RendezvousEnvelope>> Transport::receive_timeout(
    std::optional<std::uint64_t> timeout_ms) {
    const std::chrono::milliseconds limit(timeout_ms.value_or(kDefaultReceiveTimeoutMs));
    for (int attempt = 0; attempt < 2; ++attempt) {
        Received received;
        if (auto* t = std::get_if<tcp::TcpTransport>(&inner))
            received = co_await vex::with_timeout(t->receive(), limit);
        else
            received = co_await std::get<websocket::WsTransport>(inner).receive_for(limit);
        if (!received || !*received) co_return std::nullopt;
        auto envelope = RendezvousEnvelope::decode(**received);
        if (!envelope) co_return std::nullopt;
        if (envelope->field_number() != kSkippedAlternative) co_return std::move(*envelope);
    }
    co_return std::nullopt;
}

tcp::Endpoint Transport::local_addr() const {
    if (auto* t = std::get_if<tcp::TcpTransport>(&inner)) return t->local_addr();
    return std::get<websocket::WsTransport>(inner).local_addr();
}

}  // namespace stream
