/*
 * Encodes and decodes the rendezvous envelope and its messages in protobuf binary form, driven by
 * per-message schema tuples of field numbers and member pointers. Encoding takes two passes: the
 * measuring pass records each nested message's size in pre-order, and the writing pass walks the
 * same schema in the same order and consumes those sizes to emit length prefixes into a buffer
 * allocated once. Decoding reads tags in a loop and offers each to every schema entry. A field
 * that no entry claims, or that arrives with another wire type, is kept byte for byte in the
 * message's unknown buffer, except groups, which are skipped. The envelope itself is decoded
 * through a table of per-alternative decoders indexed by field number.
 */
#include "net/rendezvous.h"

#include <array>
#include <climits>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/utf8.h"

namespace rendezvous {

std::string_view nat_type_name(NatType t) {
    switch (t) {
        case NatType::UNKNOWN_NAT: return "UNKNOWN_NAT";
        case NatType::ASYMMETRIC: return "ASYMMETRIC";
        case NatType::SYMMETRIC: return "SYMMETRIC";
    }
    // A NatType cast from any other int32 value falls through the switch and gets the UNKNOWN_NAT
    // name.
    return "UNKNOWN_NAT";
}

namespace {

// ---------------------------------------------------------------- schema

// A regular field: number and member; the member's type decides the wire form.
template <class T, class M>
struct Field {
    // Used as the tag number when writing and compared against each read tag's number when
    // decoding.
    std::uint32_t number;
    // M also sets the presence rule: an optional nested message is written when engaged, a vector
    // gives one record per element, a string or Bytes is written when non-empty, and a scalar is
    // written when it differs from its default.
    M T::*member;
};
// Lets Field{1, &X::y} deduce both the message type and the member type from the member pointer.
template <class T, class M>
Field(std::uint32_t, M T::*) -> Field<T, M>;

// A oneof: numbers[i] is the field number of the variant's alternative i + 1.
template <class T, class V, std::size_t N>
struct Oneof {
    // Offset by one because variant index 0 is std::monostate, meaning no member of the oneof is
    // set.
    std::array<std::uint32_t, N> numbers;
    V T::*member;
};

// The schema of a message: its fields in write order.
template <class T>
constexpr auto kSchema = std::tuple<>{};

// Regular fields in ascending number, then the oneof: the write order.
template <>
constexpr auto kSchema<Int64Holder> = std::make_tuple(Field{1, &Int64Holder::i1});
template <>
constexpr auto kSchema<NatProbeRequest> = std::make_tuple(Field{1, &NatProbeRequest::serial});
template <>
constexpr auto kSchema<ServerListUpdate> = std::make_tuple(
    Field{1, &ServerListUpdate::serial}, Field{2, &ServerListUpdate::rendezvous_servers});
template <>
constexpr auto kSchema<NatProbeReply> = std::make_tuple(
    Field{1, &NatProbeReply::port}, Field{2, &NatProbeReply::server_update});
template <>
constexpr auto kSchema<Msg6> = std::make_tuple(Field{1, &Msg6::s1}, Field{2, &Msg6::i2});
template <>
constexpr auto kSchema<Msg7> = std::make_tuple(Field{2, &Msg7::b2});
template <>
constexpr auto kSchema<Msg8> = std::make_tuple(
    Field{1, &Msg8::s1}, Field{2, &Msg8::i2}, Field{3, &Msg8::s3}, Field{4, &Msg8::i4}, Field{5, &Msg8::s5},
    Field{6, &Msg8::s6}, Field{7, &Msg8::i7}, Field{8, &Msg8::b8}, Field{9, &Msg8::i9}, Field{10, &Msg8::y10});
template <>
constexpr auto kSchema<Msg9> = std::make_tuple(
    Field{1, &Msg9::y1}, Field{2, &Msg9::s2}, Field{3, &Msg9::i3}, Field{4, &Msg9::i4}, Field{5, &Msg9::b5},
    Field{6, &Msg9::i6}, Field{7, &Msg9::y7}, Field{8, &Msg9::m8});
template <>
constexpr auto kSchema<Msg10> = std::make_tuple(
    Field{1, &Msg10::y1}, Field{2, &Msg10::s2}, Field{3, &Msg10::s3}, Field{4, &Msg10::i4},
    Field{5, &Msg10::s5}, Field{6, &Msg10::i6}, Field{7, &Msg10::y7});
// Fields 5 and 6 are the oneof, so they come last in the tuple and are written after field 11.
template <>
constexpr auto kSchema<Msg11> = std::make_tuple(
    Field{1, &Msg11::y1}, Field{2, &Msg11::y2}, Field{3, &Msg11::i3}, Field{4, &Msg11::s4},
    Field{7, &Msg11::s7}, Field{8, &Msg11::i8}, Field{9, &Msg11::b9}, Field{10, &Msg11::i10},
    Field{11, &Msg11::y11}, (Oneof<Msg11, decltype(Msg11::choice), 2>{{5, 6}, &Msg11::choice}));
template <>
constexpr auto kSchema<Msg12> = std::make_tuple(
    Field{1, &Msg12::y1}, Field{2, &Msg12::s2}, Field{3, &Msg12::y3}, Field{4, &Msg12::m4});
template <>
constexpr auto kSchema<Msg13> = std::make_tuple(
    Field{1, &Msg13::y1}, Field{2, &Msg13::y2}, Field{3, &Msg13::s3}, Field{4, &Msg13::s4},
    Field{5, &Msg13::s5}, Field{6, &Msg13::y6});
template <>
constexpr auto kSchema<Msg15> = std::make_tuple(
    Field{1, &Msg15::s1}, Field{2, &Msg15::y2}, Field{3, &Msg15::y3}, Field{4, &Msg15::s4},
    Field{5, &Msg15::b5});
template <>
constexpr auto kSchema<Msg16> = std::make_tuple(Field{1, &Msg16::i1}, Field{2, &Msg16::i2});
template <>
constexpr auto kSchema<Msg17> = std::make_tuple(Field{1, &Msg17::s1});
template <>
constexpr auto kSchema<Msg18> = std::make_tuple(
    Field{1, &Msg18::s1}, Field{2, &Msg18::s2}, Field{3, &Msg18::y3}, Field{4, &Msg18::s4},
    Field{5, &Msg18::b5}, Field{6, &Msg18::s6}, Field{7, &Msg18::i7}, Field{8, &Msg18::s8},
    Field{9, &Msg18::m9});
// Fields 4 and 5 form the oneof and are written after field 11, which breaks strict ascending
// order on the wire.
template <>
constexpr auto kSchema<Msg19> = std::make_tuple(
    Field{1, &Msg19::y1}, Field{2, &Msg19::s2}, Field{3, &Msg19::s3}, Field{6, &Msg19::s6},
    Field{7, &Msg19::s7}, Field{9, &Msg19::i9}, Field{10, &Msg19::y10}, Field{11, &Msg19::i11},
    (Oneof<Msg19, decltype(Msg19::choice), 2>{{4, 5}, &Msg19::choice}));
template <>
constexpr auto kSchema<Msg22> = std::make_tuple(
    Field{1, &Msg22::s1}, Field{2, &Msg22::s2}, Field{3, &Msg22::s3}, Field{4, &Msg22::s4},
    Field{5, &Msg22::s5}, Field{6, &Msg22::s6}, Field{7, &Msg22::s7});
template <>
constexpr auto kSchema<Msg23> = std::make_tuple(Field{1, &Msg23::s1}, Field{2, &Msg23::r2});
template <>
constexpr auto kSchema<Msg24> = std::make_tuple(Field{1, &Msg24::y1});
template <>
constexpr auto kSchema<Msg25> = std::make_tuple(Field{1, &Msg25::r1});

// Marks nested-message members, which are held as std::optional and carry explicit presence.
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// Wire type of a value of type M (elements, for repeated fields).
template <class M>
constexpr WireType wire_of() {
    // Only int32, int64 and bool travel as varints. Strings, bytes and nested messages are
    // length-delimited. A read tag whose wire type differs from this is not matched and goes to
    // the unknown fields.
    if constexpr (std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, bool>)
        return WireType::Varint;
    else
        return WireType::Len;
}

// Every decoding failure reports InvalidData with the same prefix, so callers cannot tell which
// field failed except from the text.
vex::Error decode_error(std::string what) {
    return vex::Error(vex::ErrorKind::InvalidData, "failed to decode rendezvous message: " + std::move(what));
}

// ---------------------------------------------------------------- sizes

std::size_t varint_size(std::uint64_t v) {
    // Counts 7-bit groups. For example, 0 takes 1 byte, 127 takes 1, 128 takes 2, and 300 takes 2
    // because 300 >> 7 is 2, which is below 0x80.
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The key is number << 3 with the wire type in the low three bits, which never changes its length.
// Field 15 (key 120) takes one byte and field 16 (key 128) takes two.
std::size_t tag_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }

// A negative int32 is sign-extended to 64 bits first, so -1 becomes all ones and always costs 10
// bytes, as it does for int64.
std::uint64_t varint_of(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
std::uint64_t varint_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t varint_of(bool v) { return v ? 1 : 0; }

// Length prefix plus payload. For example, 200 bytes cost 2 + 200 = 202.
std::size_t len_size(std::size_t n) { return varint_size(n) + n; }

// Sizes of nested messages in the order the writer meets them (pre-order),
// so every nested message is measured once.
using Sizes = std::vector<std::size_t>;

// Declared ahead because message_size and nested_size recurse into each other.
template <class T>
std::size_t message_size(const T& msg, Sizes& sizes);

template <class U>
std::size_t nested_size(std::uint32_t number, const U& msg, Sizes& sizes) {
    // The slot is reserved before recursing, so a parent's size precedes its children's. For A
    // containing B, sizes becomes [A, B], the order in which write_nested reads them.
    const std::size_t slot = sizes.size();
    sizes.push_back(0);
    const std::size_t n = message_size(msg, sizes);
    sizes[slot] = n;
    // Returns what the enclosing message spends on this field: tag, length prefix and body.
    return tag_size(number) + len_size(n);
}

// Size of a value written unconditionally (oneof members, repeated elements).
template <class V>
std::size_t value_size(std::uint32_t number, const V& v, Sizes& sizes) {
    // Picks the encoding from V alone, so it is used where presence was already decided: oneof
    // members and repeated elements.
    if constexpr (wire_of<V>() == WireType::Varint)
        return tag_size(number) + varint_size(varint_of(v));
    else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>)
        return tag_size(number) + len_size(v.size());
    else
        return nested_size(number, v, sizes);
}

template <class T, class M>
std::size_t field_size(const Field<T, M>& f, const T& msg, Sizes& sizes) {
    // Reads the member through the schema's pointer so one routine serves every message type.
    const M& v = msg.*f.member;
    if constexpr (is_optional<M>::value) {
        // An engaged optional is counted even if the nested message is empty. It then costs a tag
        // plus a zero length byte.
        return v ? nested_size(f.number, *v, sizes) : 0;
    } else if constexpr (std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::vector<Bytes>>) {
        std::size_t total = 0;
        // Every element counts, empty strings included, since each becomes its own record.
        for (const auto& e : v) total += value_size(f.number, e, sizes);
        return total;
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Bytes>) {
        return v.empty() ? 0 : value_size(f.number, v, sizes);
    } else {
        // Zero ints and false bools are omitted, which matches the proto3 default-value rule for
        // fields without presence.
        return v == M{} ? 0 : value_size(f.number, v, sizes);
    }
}

template <class T, class V, std::size_t N>
std::size_t field_size(const Oneof<T, V, N>& f, const T& msg, Sizes& sizes) {
    const V& v = msg.*f.member;
    std::size_t total = 0;
    // Folds over the oneof's alternatives. Only the one matching v.index() contributes, and
    // monostate (index 0) matches none, leaving 0. A held member is counted even when it holds
    // zero or an empty value.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((v.index() == I + 1 ? (total = value_size(f.numbers[I], std::get<I + 1>(v), sizes)) : 0), ...);
    }(std::make_index_sequence<N>{});
    return total;
}

template <class T>
std::size_t message_size(const T& msg, Sizes& sizes) {
    // Catches a message type with no kSchema specialisation, whose schema would be the empty
    // default tuple.
    static_assert(std::tuple_size_v<std::decay_t<decltype(kSchema<T>)>> > 0, "message without a schema");
    std::size_t total = 0;
    // Sums the fields in schema order, which is the order write_message emits them and therefore
    // the order nested sizes land in sizes.
    std::apply([&](const auto&... f) { ((total += field_size(f, msg, sizes)), ...); }, kSchema<T>);
    // Preserved unknown bytes are written back verbatim, so they add exactly their length.
    return total + msg.unknown.bytes.size();
}

// ---------------------------------------------------------------- writing

struct Writer {
    // Cursor into a buffer sized by the measuring pass. Each write advances it.
    std::uint8_t* out;
    const Sizes& sizes;
    // Index of the next entry of sizes to use. It advances once per nested message written.
    std::size_t next_size = 0;

    // Little-endian base-128, with the high bit marking more bytes to come. For example, 300 is
    // written as 0xAC 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *out++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(v);
    }
    void tag(std::uint32_t number, WireType wire) { varint((std::uint64_t{number} << 3) | std::uint64_t(wire)); }
    // Returns early on zero bytes, so memcpy is never handed the data() of an empty buffer.
    void raw(const void* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(out, p, n);
        out += n;
    }
};

template <class T>
void write_message(const T& msg, Writer& w);

template <class U>
void write_nested(std::uint32_t number, const U& msg, Writer& w) {
    // Takes the next measured size instead of measuring again. This only lines up because the
    // writer visits nested messages in exactly the order nested_size recorded them.
    w.tag(number, WireType::Len);
    w.varint(w.sizes[w.next_size++]);
    write_message(msg, w);
}

template <class V>
void write_value(std::uint32_t number, const V& v, Writer& w) {
    // Mirrors value_size branch for branch, so the bytes written equal the bytes counted.
    if constexpr (wire_of<V>() == WireType::Varint) {
        w.tag(number, WireType::Varint);
        w.varint(varint_of(v));
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>) {
        w.tag(number, WireType::Len);
        w.varint(v.size());
        w.raw(v.data(), v.size());
    } else {
        write_nested(number, v, w);
    }
}

template <class T, class M>
void write_field(const Field<T, M>& f, const T& msg, Writer& w) {
    // Applies the same presence rules as field_size. Any divergence between the two would shift
    // every later length prefix.
    const M& v = msg.*f.member;
    if constexpr (is_optional<M>::value) {
        if (v) write_nested(f.number, *v, w);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::vector<Bytes>>) {
        for (const auto& e : v) write_value(f.number, e, w);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Bytes>) {
        if (!v.empty()) write_value(f.number, v, w);
    } else {
        if (v != M{}) write_value(f.number, v, w);
    }
}

template <class T, class V, std::size_t N>
void write_field(const Oneof<T, V, N>& f, const T& msg, Writer& w) {
    const V& v = msg.*f.member;
    // Writes only the held alternative, with the field number at the matching position of numbers.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((v.index() == I + 1 ? (write_value(f.numbers[I], std::get<I + 1>(v), w), 0) : 0), ...);
    }(std::make_index_sequence<N>{});
}

// Unknown fields go after all known fields of the same message, whatever their original position.
void write_unknown(const UnknownFields& unknown, Writer& w) { w.raw(unknown.bytes.data(), unknown.bytes.size()); }

template <class T>
void write_message(const T& msg, Writer& w) {
    // Schema order first, then unknown bytes, which is the same sequence message_size summed.
    std::apply([&](const auto&... f) { (write_field(f, msg, w), ...); }, kSchema<T>);
    write_unknown(msg.unknown, w);
}

// ---------------------------------------------------------------- reading

struct Reader {
    // The reader advances p through the input and never moves end. Spans it returns point into the
    // input rather than copies.
    const std::uint8_t* p;
    const std::uint8_t* end;

    bool done() const { return p == end; }

    // Reads at most 10 bytes. The tenth may only contribute bit 63, so it must be 0 or 1. A tenth
    // byte of 0x02, or running out of input mid-varint, is an error.
    vex::Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return std::unexpected(decode_error("truncated varint"));
            const std::uint8_t b = *p++;
            if (i == 9 && b > 1) return std::unexpected(decode_error("varint overflows 64 bits"));
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) return v;
        }
        return std::unexpected(decode_error("varint overflows 64 bits"));
    }
    // Reads n bytes little-endian after checking that enough remain. Here it only serves to step
    // over fixed-width values.
    vex::Result<std::uint64_t> fixed(std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n) return std::unexpected(decode_error("truncated fixed value"));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        p += n;
        return v;
    }
    // The length is compared with the bytes remaining before the span is formed, so a huge
    // declared length fails instead of running past end.
    vex::Result<std::span<const std::uint8_t>> len_delimited() {
        auto n = varint();
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n > static_cast<std::uint64_t>(end - p)) return std::unexpected(decode_error("length past the end"));
        std::span<const std::uint8_t> s(p, static_cast<std::size_t>(*n));
        p += *n;
        return s;
    }
    // Passes over a value of a wire type that carries one (not a group tag).
    vex::Status skip(WireType wire) {
        vex::Status st;
        switch (wire) {
            case WireType::Varint:
                if (auto v = varint(); !v) st = std::unexpected(std::move(v.error()));
                break;
            case WireType::Fixed64:
            case WireType::Fixed32:
                if (auto v = fixed(wire == WireType::Fixed64 ? 8 : 4); !v) st = std::unexpected(std::move(v.error()));
                break;
            // Anything else is read as length-delimited. Both callers handle the two group wire
            // types before calling skip.
            default:
                if (auto v = len_delimited(); !v) st = std::unexpected(std::move(v.error()));
                break;
        }
        return st;
    }
};

struct Tag {
    std::uint32_t number;
    WireType wire;
};

// Splits the key into number (key >> 3) and wire type (key & 7). For example, 0x0A gives field 1
// with wire 2. Keys above 32 bits, field 0, and wire types 6 or 7 are rejected.
vex::Result<Tag> read_tag(Reader& r) {
    auto t = r.varint();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t > UINT32_MAX) return std::unexpected(decode_error("tag out of range"));
    const auto wire = static_cast<std::uint8_t>(*t & 7);
    const auto number = static_cast<std::uint32_t>(*t >> 3);
    if (number == 0) return std::unexpected(decode_error("field number 0"));
    if (wire > 5) return std::unexpected(decode_error("invalid wire type"));
    return Tag{number, static_cast<WireType>(wire)};
}

// The numbers of the open groups, innermost last, each as a varint: no
// more bytes than their start tags took in the input, however deep.
class GroupStack {
public:
    // Starts with the group whose start tag the caller already consumed.
    explicit GroupStack(std::uint32_t number) { push(number); }
    bool empty() const { return bytes_.empty(); }
    // Stores the number as a varint, the same way the tag encoded it.
    void push(std::uint32_t number) {
        while (number >= 0x80) {
            bytes_.push_back(static_cast<std::uint8_t>(number | 0x80));
            number >>= 7;
        }
        bytes_.push_back(static_cast<std::uint8_t>(number));
    }
    // Closes the innermost group when `number` is its number.
    bool pop(std::uint32_t number) {
        // Walks back from the last byte while the preceding byte has its continuation bit set,
        // which finds the start of the innermost varint. After pushes of 1 and 200, bytes are
        // [0x01, 0xC8, 0x01], begin stops at 1, and top = 0x48 | 1 << 7 = 200. The caller only
        // pops a non-empty stack.
        std::size_t begin = bytes_.size() - 1;
        while (begin > 0 && (bytes_[begin - 1] & 0x80)) --begin;
        std::uint32_t top = 0;
        for (std::size_t i = begin; i < bytes_.size(); ++i)
            top |= std::uint32_t{bytes_[i] & 0x7Fu} << (7 * (i - begin));
        // On a mismatch the stack is left as it was and the caller fails the decode.
        if (top != number) return false;
        bytes_.resize(begin);
        return true;
    }

private:
    Bytes bytes_;
};

// Skips a group whose start tag was just read, up to its matching end.
// Iterative, so nested start tags cost heap, not stack.
vex::Status skip_group(Reader& r, std::uint32_t number) {
    // The group just started is the first entry. The loop ends once every start tag has met its
    // matching end tag.
    GroupStack open(number);
    while (!open.empty()) {
        // Input ending while any group is open is an error, not a silent stop.
        if (r.done()) return std::unexpected(decode_error("unterminated group"));
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        if (tag->wire == WireType::StartGroup) {
            open.push(tag->number);
        } else if (tag->wire == WireType::EndGroup) {
            if (!open.pop(tag->number)) return std::unexpected(decode_error("mismatched end group"));
        } else if (auto st = r.skip(tag->wire); !st) {
            return st;
        }
    }
    return {};
}

// Gathers the unknown fields of one message: consecutive ones are one
// stretch of the input, appended to the message's buffer in one copy once
// something else follows.
class UnknownRun {
public:
    // begin_ is null while no run is open. A non-null begin_ marks where the current stretch of
    // unknown fields starts in the input.
    explicit UnknownRun(UnknownFields& out) : out_(out) {}
    // Only the first field of a run is recorded. Later unknown fields are covered because they
    // follow contiguously.
    void extend(const std::uint8_t* field_begin) {
        if (!begin_) begin_ = field_begin;
    }
    // end must be where the next non-unknown item starts, or the end of input, so that the copied
    // range holds only unknown fields.
    void close(const std::uint8_t* end) {
        if (!begin_) return;
        out_.bytes.insert(out_.bytes.end(), begin_, end);
        begin_ = nullptr;
    }

private:
    UnknownFields& out_;
    const std::uint8_t* begin_ = nullptr;
};

// An unrecognised field whose tag starts at `field_begin`: kept, except
// groups, which are skipped.
vex::Status read_unknown(Reader& r, const Tag& tag, const std::uint8_t* field_begin, UnknownRun& run) {
    switch (tag.wire) {
        // The run is closed at the group's start tag so the group's bytes are left out of what is
        // kept.
        case WireType::StartGroup: run.close(field_begin); return skip_group(r, tag.number);
        case WireType::EndGroup: return std::unexpected(decode_error("end group outside a group"));
        // The field joins the open run and is skipped over, and the run stays open for any unknown
        // field that follows.
        default: run.extend(field_begin); return r.skip(tag.wire);
    }
}

// Declared ahead because nested messages recurse through read_value.
template <class T>
vex::Result<T> decode_message(std::span<const std::uint8_t> bytes);

// Reads one value of type V whose tag (with V's wire type) was just read.
template <class V>
vex::Status read_value(Reader& r, V& out) {
    // The varint is reinterpreted as int64 and must fit int32. A negative int32 arrives
    // sign-extended and passes, while 2147483648 is rejected.
    if constexpr (std::is_same_v<V, std::int32_t>) {
        auto v = r.varint();
        if (!v) return std::unexpected(std::move(v.error()));
        const auto s = static_cast<std::int64_t>(*v);
        if (s < INT32_MIN || s > INT32_MAX) return std::unexpected(decode_error("int32 out of range"));
        out = static_cast<std::int32_t>(s);
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        auto v = r.varint();
        if (!v) return std::unexpected(std::move(v.error()));
        // Two's-complement reinterpretation, so a 10-byte encoding of -1 reads back as -1.
        out = static_cast<std::int64_t>(*v);
    } else if constexpr (std::is_same_v<V, bool>) {
        auto v = r.varint();
        if (!v) return std::unexpected(std::move(v.error()));
        // Any non-zero varint reads as true.
        out = *v != 0;
    } else if constexpr (std::is_same_v<V, std::string>) {
        auto s = r.len_delimited();
        if (!s) return std::unexpected(std::move(s.error()));
        std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
        // Invalid UTF-8 fails the whole decode rather than being stored.
        if (!vex::utf8::is_valid(text)) return std::unexpected(decode_error("string is not UTF-8"));
        out.assign(text);
    } else if constexpr (std::is_same_v<V, Bytes>) {
        auto s = r.len_delimited();
        if (!s) return std::unexpected(std::move(s.error()));
        out.assign(s->begin(), s->end());
    } else {
        // A nested message: decoded afresh, replacing any earlier value.
        auto s = r.len_delimited();
        if (!s) return std::unexpected(std::move(s.error()));
        // Recurses once per nesting level, so nesting depth is bounded only by the input.
        auto m = decode_message<V>(*s);
        if (!m) return std::unexpected(std::move(m.error()));
        out = std::move(*m);
    }
    return {};
}

// Tries one schema entry; `matched` is set when the tag belongs to it.
template <class T, class M>
vex::Status read_field(const Field<T, M>& f, const Tag& tag, Reader& r, T& msg, bool& matched) {
    // Each tag goes to at most one entry. Once matched is set, or when the number differs, later
    // entries do nothing.
    if (matched || tag.number != f.number) return {};
    M& v = msg.*f.member;
    if constexpr (is_optional<M>::value) {
        // A message number arriving with another wire type leaves matched false, so the field is
        // kept as unknown.
        if (tag.wire != WireType::Len) return {};
        matched = true;
        typename M::value_type nested;
        auto st = read_value(r, nested);
        if (!st) return st;
        v = std::move(nested);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>> || std::is_same_v<M, std::vector<Bytes>>) {
        if (tag.wire != WireType::Len) return {};
        matched = true;
        typename M::value_type e;
        auto st = read_value(r, e);
        if (!st) return st;
        // Each occurrence appends one element, so the element order follows the input.
        v.push_back(std::move(e));
    } else {
        // A scalar with the wrong wire type is also left unmatched and kept as unknown.
        if (tag.wire != wire_of<M>()) return {};
        matched = true;
        // Overwrites in place, so the last occurrence of a scalar wins.
        return read_value(r, v);
    }
    return {};
}

template <class T, class V, std::size_t N>
vex::Status read_field(const Oneof<T, V, N>& f, const Tag& tag, Reader& r, T& msg, bool& matched) {
    vex::Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Checks one alternative J. It claims the tag only when both the number at numbers[J] and
        // the alternative's wire type match.
        auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            using A = std::variant_alternative_t<J + 1, V>;
            if (matched || tag.number != f.numbers[J] || tag.wire != wire_of<A>()) return;
            matched = true;
            A value{};
            st = read_value(r, value);
            // emplace replaces whichever member was held, so the last oneof member in the input
            // wins. On failure st carries the error and the member is untouched.
            if (st) (msg.*f.member).template emplace<J + 1>(std::move(value));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
    return st;
}

template <class T>
vex::Result<T> decode_message(std::span<const std::uint8_t> bytes) {
    // Fields absent from the input keep their defaults: zero, empty, or disengaged.
    T msg{};
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    UnknownRun unknown(msg.unknown);
    while (!r.done()) {
        // The field's start is remembered before its tag is read, so preserved unknown bytes
        // include the tag.
        const std::uint8_t* field_begin = r.p;
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        bool matched = false;
        vex::Status st;
        std::apply(
            [&](const auto&... f) {
                ((st ? (st = read_field(f, *tag, r, msg, matched), 0) : 0), ...);
            },
            kSchema<T>);
        if (!st) return std::unexpected(std::move(st.error()));
        if (matched) {
            // A known field ends any unknown run. With unknown A, B, then known C, then unknown D,
            // the bytes A B are copied when C is met, and D is copied at the end.
            unknown.close(field_begin);
        } else if (auto u = read_unknown(r, *tag, field_begin, unknown); !u) {
            return std::unexpected(std::move(u.error()));
        }
    }
    // Flushes an unknown run that reaches the end of input.
    unknown.close(r.p);
    return msg;
}

// Decoders of the alternatives, by variant index.
using AlternativeDecoder = vex::Status (*)(std::span<const std::uint8_t>, Alternative&);

// Decodes by variant index, not type, which keeps the two Msg17 alternatives (fields 17 and 26)
// apart.
template <std::size_t I>
vex::Status decode_alternative(std::span<const std::uint8_t> bytes, Alternative& out) {
    auto m = decode_message<std::variant_alternative_t<I, Alternative>>(bytes);
    if (!m) return std::unexpected(std::move(m.error()));
    // Replaces whatever alternative the envelope held before.
    out.emplace<I>(std::move(*m));
    return {};
}

// Entry k decodes field k + 6 into variant index k + 1. There are variant_size - 1 entries, one
// per field from 6 to 26. For example, field 20 uses entry 14, which decodes index 15,
// NatProbeRequest.
constexpr auto kAlternativeDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<AlternativeDecoder, sizeof...(I)>{&decode_alternative<I + 1>...};
}(std::make_index_sequence<std::variant_size_v<Alternative> - 1>{});

}  // namespace

vex::Result<Bytes> RendezvousEnvelope::encode(const RendezvousEnvelope& envelope) {
    Sizes sizes;
    std::size_t total = 0;
    // 0 when the envelope holds monostate. In that case nothing but the unknown bytes is written.
    const std::uint32_t number = envelope.field_number();
    std::visit(
        [&](const auto& alt) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>)
                total += nested_size(number, alt, sizes);
        },
        envelope.alternative);
    total += envelope.unknown.bytes.size();
    // The size is checked before anything is allocated or written.
    if (total > INT32_MAX) return vex::fail(vex::ErrorKind::InvalidInput, "rendezvous message too large");

    // Allocated at exactly the measured size. The writer fills it in place through a raw pointer
    // with no bounds checks.
    Bytes out(total);
    Writer w{out.data(), sizes};
    std::visit(
        [&](const auto& alt) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>)
                write_nested(number, alt, w);
        },
        envelope.alternative);
    write_unknown(envelope.unknown, w);
    // Fails hard if the writer's cursor does not end exactly at the buffer's end, which would mean
    // the measure and write passes diverged.
    if (w.out != out.data() + out.size()) vex::die("rendezvous encoder wrote a different size than it measured");
    return out;
}

vex::Result<RendezvousEnvelope> RendezvousEnvelope::decode(std::span<const std::uint8_t> bytes) {
    RendezvousEnvelope env;
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    UnknownRun unknown(env.unknown);
    while (!r.done()) {
        const std::uint8_t* field_begin = r.p;
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        // Only fields 6 to 26 with Len wire type are alternatives. Field 20 sent as a varint, or
        // field 27, goes to the unknown bytes instead.
        if (tag->number >= kFirstAlternative && tag->number <= kLastAlternative && tag->wire == WireType::Len) {
            unknown.close(field_begin);
            auto body = r.len_delimited();
            if (!body) return std::unexpected(std::move(body.error()));
            // The last alternative in the input wins; occurrences never merge.
            auto st = kAlternativeDecoders[tag->number - kFirstAlternative](*body, env.alternative);
            if (!st) return std::unexpected(std::move(st.error()));
            continue;
        }
        if (auto u = read_unknown(r, *tag, field_begin, unknown); !u) return std::unexpected(std::move(u.error()));
    }
    unknown.close(r.p);
    return env;
}

}  // namespace rendezvous
