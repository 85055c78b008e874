// A small STUN binding client (RFC 5389/8489): the message codec and one
// request/response exchange over a UDP socket.
//
// Only what a binding client needs is built: the request carries SOFTWARE,
// the response gives XOR-MAPPED-ADDRESS (MAPPED-ADDRESS when that is
// missing), ERROR-CODE of an error response, and FINGERPRINT is checked when
// present. Other attributes are skipped after their bounds are checked; an
// unknown comprehension-required one (type below 0x8000) is noted, and a
// success response carrying one fails the exchange.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace stun {

namespace asio = boost::asio;
using Endpoint = asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// 96 random bits.
TransactionId random_transaction_id();

// A binding request with a SOFTWARE attribute (at most 763 bytes of it).
Bytes encode_binding_request(const TransactionId& id, std::string_view software);

struct ErrorCode {
    int code = 0;  // class * 100 + number
    std::string reason;
};

// A parsed message: its type, transaction id and the attributes a binding
// client reads. The first occurrence of an attribute counts.
struct Message {
    std::uint16_t type = 0;
    TransactionId id{};
    std::optional<Endpoint> xor_mapped;
    std::optional<Endpoint> mapped;
    std::optional<ErrorCode> error;
    std::optional<std::string> software;
    // Comprehension-required attribute types this codec does not know, in
    // the order they came.
    std::vector<std::uint16_t> unknown_required;

    // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
    std::optional<Endpoint> mapped_address() const { return xor_mapped ? xor_mapped : mapped; }
};

// Checks the header (two zero bits, magic cookie, a length that is a
// multiple of 4 and matches the datagram), every attribute's length against
// what remains, the address attributes' shapes, and FINGERPRINT (last, and
// equal to the CRC-32 of what precedes it) when present.
vex::Result<Message> parse_message(std::span<const std::uint8_t> datagram);

struct ClientSettings {
    std::string software = "Nimbrel";
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds resend_interval{1000};
};

// Sends a binding request from `socket` to `server`, again every resend
// interval under the same transaction id, and gives the mapped address of
// the first response from `server` that carries that id. Datagrams from
// other senders, with other ids, or that are not STUN (a datagram too long
// for the receive buffer among them) are passed over. An error response, a
// success response with an unknown comprehension-required attribute or
// without an address, or no response within the time limit is an error.
asio::awaitable<vex::Result<Endpoint>> binding_request(asio::ip::udp::socket& socket, Endpoint server,
                                                       const ClientSettings& settings = {});

}  // namespace stun
