
/*
 * Implements Transport's send and receive by dispatching on whichever of framed TCP or websocket
 * the variant holds, encoding and decoding RendezvousEnvelope values around the raw payloads. Each
 * read is bounded by the given time limit. Every failure except a size refusal is folded into an
 * empty result through envelope_of. At most one envelope of alternative kSkippedAlternative is
 * passed over per call.
 */
#include "net/stream.h"

#include <chrono>

namespace stream {

using rendezvous::RendezvousEnvelope;

namespace {

// The envelope of a received payload; none for the end of the stream, an
// error or a payload that is no envelope. Only a refusal for size is passed on.
template <class Received>
vex::Result<std::optional<RendezvousEnvelope>> envelope_of(const Received& received) {
    // Every receive error other than a size refusal, a time-out among them, becomes no envelope,
    // so the caller sees a quiet miss.
    if (!received) {
        if (bytes_codec::is_too_big_packet(received.error())) return std::unexpected(received.error());
        return std::nullopt;
    }
    if (!*received) return std::nullopt;
    const auto& payload = **received;
    auto envelope = RendezvousEnvelope::decode(std::span<const std::uint8_t>(payload.data(), payload.size()));
    // A payload that does not decode is dropped like a missing one.
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
}

}  // namespace

asio::awaitable<vex::Status> Transport::send(const RendezvousEnvelope& envelope) {
    auto bytes = RendezvousEnvelope::encode(envelope);
    // An encode failure is returned before anything is written to either transport.
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (auto* t = std::get_if<tcp::TcpTransport>(&inner)) co_return co_await t->send(std::move(*bytes));
    co_return co_await std::get<websocket::WsTransport>(inner).send(std::move(*bytes));
}

asio::awaitable<std::optional<RendezvousEnvelope>> Transport::receive_timeout(
    std::optional<std::uint64_t> timeout_ms) {
    auto envelope = co_await receive_bounded(timeout_ms);
    if (!envelope) co_return std::nullopt;
    co_return std::move(*envelope);
}

asio::awaitable<vex::Result<std::optional<RendezvousEnvelope>>> Transport::receive_bounded(
    std::optional<std::uint64_t> timeout_ms) {
    // With no timeout given, 18000 ms is used. The limit is applied afresh to each of the two
    // reads, so one call can take up to twice that.
    const std::chrono::milliseconds limit(timeout_ms.value_or(kDefaultReceiveTimeoutMs));
    for (int attempt = 0; attempt < 2; ++attempt) {
        vex::Result<std::optional<RendezvousEnvelope>> envelope = std::nullopt;
        if (auto* t = std::get_if<tcp::TcpTransport>(&inner))
            envelope = envelope_of(co_await vex::with_timeout(t->receive(), limit));
        else
            envelope = envelope_of(co_await std::get<websocket::WsTransport>(inner).receive_for(limit));
        // Errors and empty results go straight back; only a decoded envelope is tested for the
        // skipped alternative.
        if (!envelope || !*envelope) co_return envelope;
        // Only one skipped envelope is tolerated: if the second read is also alternative 25, the
        // loop ends and nullopt is returned.
        if ((*envelope)->field_number() != kSkippedAlternative) co_return envelope;
    }
    co_return std::nullopt;
}

tcp::Endpoint Transport::local_addr() const {
    if (auto* t = std::get_if<tcp::TcpTransport>(&inner)) return t->local_addr();
    return std::get<websocket::WsTransport>(inner).local_addr();
}

}  // namespace stream
