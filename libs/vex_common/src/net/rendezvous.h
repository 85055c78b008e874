// Rendezvous protocol messages (Protocol Buffers, proto3 binary form) and a
// table-driven codec for them. Unlike generated code, a repeated occurrence of
// a message field replaces the earlier one, int32 varints are range-checked,
// and oneof members are written after the regular fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace rendezvous {

using Bytes = std::vector<std::uint8_t>;

enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };
std::string_view nat_type_name(NatType t);

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    Len = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

// The fields of a message met while decoding that the schema does not know
// (or knows with another wire type): the bytes they came in, tags included,
// in the order met, written again as they are after the known fields. One
// buffer per message, so holding them costs no more than receiving them.
struct UnknownFields {
    Bytes bytes;
    bool empty() const { return bytes.empty(); }
    bool operator==(const UnknownFields&) const = default;
};

// The named messages.
struct NatProbeRequest {
    std::int32_t serial = 0;
    UnknownFields unknown;
    bool operator==(const NatProbeRequest&) const = default;
};

struct ServerListUpdate {
    std::int32_t serial = 0;
    std::vector<std::string> rendezvous_servers;
    UnknownFields unknown;
    bool operator==(const ServerListUpdate&) const = default;
};

struct NatProbeReply {
    std::int32_t port = 0;
    std::optional<ServerListUpdate> server_update;
    UnknownFields unknown;
    bool operator==(const NatProbeReply&) const = default;
};

// The other alternatives: nothing in this system builds or reads them, so
// their fields are named by type and field number.
struct Int64Holder {
    std::int64_t i1 = 0;
    UnknownFields unknown;
    bool operator==(const Int64Holder&) const = default;
};

struct Msg6 {
    std::string s1;
    std::int32_t i2 = 0;
    UnknownFields unknown;
    bool operator==(const Msg6&) const = default;
};
struct Msg7 {
    bool b2 = false;
    UnknownFields unknown;
    bool operator==(const Msg7&) const = default;
};
struct Msg8 {
    std::string s1;
    std::int32_t i2 = 0;
    std::string s3;
    std::int32_t i4 = 0;
    std::string s5;
    std::string s6;
    std::int32_t i7 = 0;
    bool b8 = false;
    std::int32_t i9 = 0;
    Bytes y10;
    UnknownFields unknown;
    bool operator==(const Msg8&) const = default;
};
struct Msg9 {
    Bytes y1;
    std::string s2;
    std::int32_t i3 = 0;
    std::int32_t i4 = 0;
    bool b5 = false;
    std::int32_t i6 = 0;
    Bytes y7;
    std::optional<Int64Holder> m8;
    UnknownFields unknown;
    bool operator==(const Msg9&) const = default;
};
struct Msg10 {
    Bytes y1;
    std::string s2;
    std::string s3;
    std::int32_t i4 = 0;
    std::string s5;
    std::int32_t i6 = 0;
    Bytes y7;
    UnknownFields unknown;
    bool operator==(const Msg10&) const = default;
};
struct Msg11 {
    Bytes y1;
    Bytes y2;
    std::int32_t i3 = 0;
    std::string s4;
    std::string s7;
    std::int32_t i8 = 0;
    bool b9 = false;
    std::int32_t i10 = 0;
    Bytes y11;
    // oneof: field 5 (int32) or field 6 (bool)
    std::variant<std::monostate, std::int32_t, bool> choice;
    UnknownFields unknown;
    bool operator==(const Msg11&) const = default;
};
struct Msg12 {
    Bytes y1;
    std::string s2;
    Bytes y3;
    std::optional<Int64Holder> m4;
    UnknownFields unknown;
    bool operator==(const Msg12&) const = default;
};
struct Msg13 {
    Bytes y1;
    Bytes y2;
    std::string s3;
    std::string s4;
    std::string s5;
    Bytes y6;
    UnknownFields unknown;
    bool operator==(const Msg13&) const = default;
};
struct Msg15 {
    std::string s1;
    Bytes y2;
    Bytes y3;
    std::string s4;
    bool b5 = false;
    UnknownFields unknown;
    bool operator==(const Msg15&) const = default;
};
struct Msg16 {
    std::int32_t i1 = 0;
    std::int32_t i2 = 0;
    UnknownFields unknown;
    bool operator==(const Msg16&) const = default;
};
// Used by fields 17 and 26.
struct Msg17 {
    std::string s1;
    UnknownFields unknown;
    bool operator==(const Msg17&) const = default;
};
struct Msg18 {
    std::string s1;
    std::string s2;
    Bytes y3;
    std::string s4;
    bool b5 = false;
    std::string s6;
    std::int32_t i7 = 0;
    std::string s8;
    std::optional<Int64Holder> m9;
    UnknownFields unknown;
    bool operator==(const Msg18&) const = default;
};
struct Msg19 {
    Bytes y1;
    std::string s2;
    std::string s3;
    std::string s6;
    std::string s7;
    std::int32_t i9 = 0;
    Bytes y10;
    std::int32_t i11 = 0;
    // oneof: field 4 (string) or field 5 (bytes)
    std::variant<std::monostate, std::string, Bytes> choice;
    UnknownFields unknown;
    bool operator==(const Msg19&) const = default;
};
struct Msg22 {
    std::string s1, s2, s3, s4, s5, s6, s7;
    UnknownFields unknown;
    bool operator==(const Msg22&) const = default;
};
struct Msg23 {
    std::string s1;
    std::vector<std::string> r2;
    UnknownFields unknown;
    bool operator==(const Msg23&) const = default;
};
struct Msg24 {
    Bytes y1;
    UnknownFields unknown;
    bool operator==(const Msg24&) const = default;
};
struct Msg25 {
    std::vector<Bytes> r1;
    UnknownFields unknown;
    bool operator==(const Msg25&) const = default;
};

// Alternative index i holds the message of envelope field i + 5; index 0 is
// "no alternative". Fields 17 and 26 share one message type, so use the
// index (not the type) to reach an alternative.
using Alternative =
    std::variant<std::monostate, Msg6, Msg7, Msg8, Msg9, Msg10, Msg11, Msg12, Msg13, ServerListUpdate,
                 Msg15, Msg16, Msg17, Msg18, Msg19, NatProbeRequest, NatProbeReply, Msg22, Msg23, Msg24,
                 Msg25, Msg17>;

inline constexpr std::uint32_t kFirstAlternative = 6;
inline constexpr std::uint32_t kLastAlternative = 26;

struct RendezvousEnvelope {
    Alternative alternative;
    UnknownFields unknown;

    // Field number of the alternative held, 0 when none.
    std::uint32_t field_number() const {
        return alternative.index() == 0 ? 0 : static_cast<std::uint32_t>(alternative.index()) + 5;
    }
    template <std::uint32_t Field>
    auto& set(std::variant_alternative_t<Field - 5, Alternative> msg) {
        static_assert(Field >= kFirstAlternative && Field <= kLastAlternative);
        return alternative.template emplace<Field - 5>(std::move(msg));
    }
    template <std::uint32_t Field>
    const auto* get_if() const {
        static_assert(Field >= kFirstAlternative && Field <= kLastAlternative);
        return std::get_if<Field - 5>(&alternative);
    }

    static RendezvousEnvelope with_nat_probe_request(NatProbeRequest req) {
        RendezvousEnvelope e;
        e.set<20>(std::move(req));
        return e;
    }
    const NatProbeRequest* nat_probe_request() const { return get_if<20>(); }
    const NatProbeReply* nat_probe_reply() const { return get_if<21>(); }

    bool operator==(const RendezvousEnvelope&) const = default;

    static vex::Result<Bytes> encode(const RendezvousEnvelope& envelope);
    static vex::Result<RendezvousEnvelope> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace rendezvous
