/*
 * Encodes STUN binding requests, parses STUN messages from one datagram, and runs one binding
 * exchange over a UDP socket. binding_request builds a request with a random transaction id and
 * sends it, then resends it on a fixed interval until a deadline. Meanwhile it waits on the socket
 * and a timer together and hands each datagram from the server to parse_message. parse_message
 * checks the header and walks the attributes, decoding XOR addresses with the cookie and
 * transaction id as mask. Responses are matched by sender and id; the first matching success or
 * error response ends the exchange.
 */
#include "net/stun.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/crc.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "net/tcp.h"

namespace stun {

namespace {

// The longest SOFTWARE value RFC 8489 allows (fewer than 128 characters of
// up to six bytes each).
constexpr std::size_t kMaxSoftware = 763;
// Larger than any UDP payload (65,507 bytes over IPv4, 65,527 over IPv6), so
// no datagram is cut to a plausible prefix; one that fills it may have been,
// and is passed over.
constexpr std::size_t kReceiveBuffer = 65536;

// Big-endian readers and writers: be16 of {0x01, 0xBB} is 443, and put32(0x2112A442) appends 21 12
// A4 42.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// CRC-32 with boost's crc_32_type parameters, which FINGERPRINT checks after XOR with
// kFingerprintXor.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

vex::Error bad(std::string what) { return vex::Error(vex::ErrorKind::InvalidData, "malformed STUN message: " + what); }

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share one shape: a zero byte, the
// family (1: IPv4, 2: IPv6), the port and 4 or 16 address bytes. The XOR form
// masks the port with the cookie's top half and the address with the cookie
// followed by the transaction id.
vex::Result<Endpoint> decode_address(std::span<const std::uint8_t> v, bool xored, const TransactionId& id) {
    // The zero byte, family and port must be present before either branch reads them.
    if (v.size() < 4) return std::unexpected(bad("address attribute too short"));
    std::array<std::uint8_t, 16> mask{};
    if (xored) {
        // The mask is the magic cookie in network order followed by the 12 id bytes; IPv4 uses
        // only the first four, the cookie.
        mask = {0x21, 0x12, 0xA4, 0x42};
        std::copy(id.begin(), id.end(), mask.begin() + 4);
    }
    // The port is XORed with the cookie's top half 0x2112: a wire port of 0xA1CC gives 0x80DE,
    // which is 32990.
    const auto port = static_cast<std::uint16_t>(be16(&v[2]) ^ (xored ? kMagicCookie >> 16 : 0));
    switch (v[1]) {
    case 0x01: {
        // Exact lengths only: 4 header bytes plus 4 or 16 address bytes.
        if (v.size() != 8) return std::unexpected(bad("IPv4 address attribute of the wrong length"));
        asio::ip::address_v4::bytes_type b;
        for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
        return Endpoint(asio::ip::address_v4(b), port);
    }
    case 0x02: {
        if (v.size() != 20) return std::unexpected(bad("IPv6 address attribute of the wrong length"));
        asio::ip::address_v6::bytes_type b;
        for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
        return Endpoint(asio::ip::address_v6(b), port);
    }
    default:
        return std::unexpected(bad("unknown address family " + std::to_string(v[1])));
    }
}

vex::Result<ErrorCode> decode_error_code(std::span<const std::uint8_t> v) {
    if (v.size() < 4) return std::unexpected(bad("ERROR-CODE too short"));
    // The class is the low three bits of the third byte and the number is the fourth byte; class 4
    // with number 1 gives code 401. The reason is the rest of the value, taken as is.
    const int cls = v[2] & 0x07;
    const int number = v[3];
    if (cls < 3 || cls > 6 || number > 99) return std::unexpected(bad("ERROR-CODE out of range"));
    return ErrorCode{cls * 100 + number, std::string(v.begin() + 4, v.end())};
}

// Attributes below 0x8000 must be understood. MESSAGE-INTEGRITY is: a client
// that sent no credentials has nothing to check it against and ignores it.
bool known_required(std::uint16_t type) {
    // Anything below 0x8000 that is not listed here goes into unknown_required.
    switch (type) {
    case kMappedAddress:
    case kMessageIntegrity:
    case kErrorCode:
    case kMessageIntegritySha256:
    case kXorMappedAddress:
        return true;
    default:
        return false;
    }
}

std::string endpoint_text(const Endpoint& e) {
    // IPv6 hosts are bracketed so the port separator is unambiguous, as in [::1]:3478.
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

TransactionId random_transaction_id() {
    TransactionId id;
    ::randombytes_buf(id.data(), id.size());
    return id;
}

Bytes encode_binding_request(const TransactionId& id, std::string_view software) {
    // The value is cut to kMaxSoftware bytes and padded to a multiple of 4. A 7-byte value pads to
    // 8, giving a body and header length of 12. An empty value sends no attribute and a body of 0.
    software = software.substr(0, kMaxSoftware);
    const std::size_t padded = (software.size() + 3) & ~std::size_t{3};
    const std::size_t body = software.empty() ? 0 : 4 + padded;
    Bytes out;
    out.reserve(kHeaderSize + body);
    put16(out, kBindingRequest);
    put16(out, static_cast<std::uint16_t>(body));
    put32(out, kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    if (!software.empty()) {
        put16(out, kSoftware);
        put16(out, static_cast<std::uint16_t>(software.size()));
        out.insert(out.end(), software.begin(), software.end());
        // The attribute length keeps the unpadded size; resize only appends the zero padding.
        out.resize(kHeaderSize + body, 0);
    }
    return out;
}

vex::Result<Message> parse_message(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize) return std::unexpected(bad("shorter than a header"));
    // The top two bits of every STUN message are zero, which sets STUN apart from other traffic on
    // the same port.
    if ((d[0] & 0xC0) != 0) return std::unexpected(bad("leading bits set"));
    const std::size_t length = be16(&d[2]);
    if (length % 4 != 0) return std::unexpected(bad("length not a multiple of 4"));
    // The header length must account for the whole datagram exactly, so trailing bytes or a cut
    // datagram are refused.
    if (kHeaderSize + length != d.size()) return std::unexpected(bad("length does not match the datagram"));
    if (be32(&d[4]) != kMagicCookie) return std::unexpected(bad("wrong magic cookie"));

    Message m;
    m.type = be16(&d[0]);
    // Bytes 8 to 19 are the transaction id. It is copied before any attribute is read because XOR
    // address decoding uses it.
    std::copy(d.begin() + 8, d.begin() + 20, m.id.begin());

    std::size_t at = kHeaderSize;
    while (at < d.size()) {
        if (d.size() - at < 4) return std::unexpected(bad("truncated attribute header"));
        const std::uint16_t type = be16(&d[at]);
        const std::size_t len = be16(&d[at + 2]);
        const std::size_t padded = (len + 3) & ~std::size_t{3};
        // The padded length must fit in what remains after the 4-byte attribute header, which also
        // keeps the subspan below in bounds.
        if (padded > d.size() - at - 4) return std::unexpected(bad("attribute longer than the message"));
        const auto value = d.subspan(at + 4, len);
        switch (type) {
        case kXorMappedAddress:
        case kMappedAddress: {
            auto& slot = type == kXorMappedAddress ? m.xor_mapped : m.mapped;
            // Only the first address of each kind is kept; later ones are skipped without
            // decoding.
            if (slot) break;
            auto e = decode_address(value, type == kXorMappedAddress, m.id);
            if (!e) return std::unexpected(e.error());
            slot = *e;
            break;
        }
        case kErrorCode:
            if (!m.error) {
                auto e = decode_error_code(value);
                if (!e) return std::unexpected(e.error());
                m.error = std::move(*e);
            }
            break;
        case kSoftware:
            if (!m.software) m.software.emplace(value.begin(), value.end());
            break;
        case kFingerprint: {
            if (len != 4) return std::unexpected(bad("FINGERPRINT of the wrong length"));
            // FINGERPRINT must end the datagram. Its CRC covers everything before it, including
            // the header, whose length already counts the fingerprint.
            if (at + 8 != d.size()) return std::unexpected(bad("FINGERPRINT not last"));
            if ((crc32(d.first(at)) ^ kFingerprintXor) != be32(value.data()))
                return std::unexpected(bad("FINGERPRINT does not match"));
            break;
        }
        default:
            // Attributes of 0x8000 and up, and known required ones without a case here such as
            // MESSAGE-INTEGRITY, are skipped.
            if (type < 0x8000 && !known_required(type)) m.unknown_required.push_back(type);
            break;
        }
        // Advancing by the padded length keeps the next attribute on a 4-byte boundary; padding
        // bytes are never read.
        at += 4 + padded;
    }
    return m;
}

asio::awaitable<vex::Result<Endpoint>> binding_request(asio::ip::udp::socket& socket, Endpoint server,
                                                       const ClientSettings& settings) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    // One transaction id serves every resend, so a response to any copy is accepted.
    const auto id = random_transaction_id();
    const auto request = encode_binding_request(id, settings.software);
    const auto deadline = Clock::now() + settings.timeout;
    auto next_send = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    Endpoint sender;

    while (true) {
        const auto now = Clock::now();
        if (now >= deadline)
            co_return vex::fail(vex::ErrorKind::TimedOut,
                                "no STUN response from " + endpoint_text(server) + " in time");
        // The first pass sends at once because next_send starts at now; later sends come one
        // resend interval apart.
        if (now >= next_send) {
            auto [ec, n] = co_await socket.async_send_to(asio::buffer(request), server,
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
            next_send = now + settings.resend_interval;
        }
        // The timer wakes the loop at the next resend or at the deadline, whichever comes first.
        timer.expires_at(std::min(next_send, deadline));
        // The receive and the timer race, and the loser is cancelled. When the timer wins, the
        // loop just goes round to resend or time out.
        auto got = co_await (
            socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1) continue;
        auto [ec, n] = std::get<0>(got);
        if (ec) co_return std::unexpected(vex::Error::from_error_code(ec));
        // A datagram filling the whole buffer may have been cut, so it is ignored like one from
        // another sender.
        if (sender != server || n >= buffer.size()) continue;
        auto message = parse_message(std::span(buffer.data(), n));
        // Datagrams that fail to parse or carry another transaction id are ignored, and waiting
        // goes on.
        if (!message || message->id != id) continue;
        if (message->type == kBindingError) {
            const auto& e = message->error;
            co_return vex::fail(vex::ErrorKind::Other,
                                e ? fmt::format("STUN error response {} {}", e->code, e->reason)
                                  : std::string("STUN error response without ERROR-CODE"));
        }
        // Other message types with the matching id, such as a request, are ignored.
        if (message->type != kBindingSuccess) continue;
        if (!message->unknown_required.empty())
            co_return vex::fail(vex::ErrorKind::InvalidData,
                                fmt::format("STUN response with an unknown comprehension-required attribute 0x{:04x}",
                                            message->unknown_required.front()));
        // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS when both are present.
        if (auto mapped = message->mapped_address()) co_return *mapped;
        co_return vex::fail(vex::ErrorKind::InvalidData, "STUN response without a mapped address");
    }
}

}  // namespace stun
