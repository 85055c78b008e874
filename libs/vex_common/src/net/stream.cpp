
#include "net/stream.h"

#include <chrono>

namespace stream {

using rendezvous::RendezvousEnvelope;

namespace {

// The envelope a receive brought; none for an error, the end of the stream
// or a payload that is no envelope.
template <class Received>
std::optional<RendezvousEnvelope> envelope_of(const Received& received) {
    if (!received || !*received) return std::nullopt;
    const auto& payload = **received;
    auto envelope = RendezvousEnvelope::decode(std::span<const std::uint8_t>(payload.data(), payload.size()));
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
}

}  // namespace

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
        std::optional<RendezvousEnvelope> envelope;
        if (auto* t = std::get_if<tcp::TcpTransport>(&inner))
            envelope = envelope_of(co_await vex::with_timeout(t->receive(), limit));
        else
            envelope = envelope_of(co_await std::get<websocket::WsTransport>(inner).receive_for(limit));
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
