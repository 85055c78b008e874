// Strict JSON for the IPC messages: a one-pass parser into a held tree, a
// compact writer, typed readers, the adjacently tagged envelope and the two
// kinds of record.
//
// Reading works in two steps: `parse` checks the whole text once and builds a
// tree of `Value`s; the readers below then take typed values out of it. A
// reader either returns a complete value or an error, never part of one.
//
// No Debian JSON library keeps repeated members, tells -0 from 0, or takes a
// lone-surrogate escape into a byte string, which is why this one exists.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace json {

// ---------------------------------------------------------------- errors

// Reader errors are never shown to a peer, so they stay cheap: a static
// reason text. `to_vex` turns one into the project's error type.
struct Error {
    const char* reason = "invalid JSON";
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> reject(const char* reason) { return std::unexpected(Error{reason}); }

// InvalidData with the reason as message.
vex::Error to_vex(const Error& e);

using Bytes = std::vector<std::uint8_t>;
// The "result" form: {"Ok": bytes} or {"Err": text}.
using IpcResult = std::expected<Bytes, std::string>;

// Arrays and objects nest at most this deep, the outermost one being level 1.
inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------- held tree

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,  // integer without fraction or exponent, >= 0, fits u64
    Signed,    // negative integer without fraction or exponent, fits i64
    Float,     // any other number: fraction, exponent, -0, or beyond 64 bits
    String,
    Array,
    Object,
};

struct Member;

// One node of a parsed text. Cheap to copy; it points into its `Document`
// (and into the parsed text), which must outlive it.
class Value {
public:
    Value() = default;

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const {
        return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float;
    }
    // Unsigned or Signed: a number written without fraction or exponent
    // (and not -0).
    bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Meaningful for the kind that names them only.
    bool as_bool() const { return u_.b; }
    std::uint64_t as_unsigned() const { return u_.u; }
    std::int64_t as_signed() const { return u_.i; }
    // The number as the nearest double, for every number kind (an exponent
    // beyond double's range gives an infinity or zero).
    double as_double() const;
    // A number's text exactly as written.
    std::string_view number_text() const { return {text_, size_}; }

    // A string's bytes after escape processing. A string that is not
    // `strict()` holds raw control characters and/or lone surrogates, the
    // latter as their 3-byte UTF-8 pattern.
    std::string_view string() const { return {text_, size_}; }

    // String: passes the text rules (no raw control character, no lone
    // surrogate). Array/object: every string inside does. Else true.
    // Only byte buffers take a string that is not strict; everywhere else,
    // a skipped member included, such a string is a grammar fault.
    bool strict() const { return strict_; }

    std::span<const Value> elements() const;  // empty unless an array
    std::span<const Member> members() const;  // empty unless an object
    // Element or member count; string length in bytes.
    std::size_t size() const { return is_number() ? 0 : size_; }

    // First member with exactly this name, or nullptr.
    const Value* find(std::string_view name) const;

private:
    friend class Parser;
    Kind kind_ = Kind::Null;
    bool strict_ = true;
    std::uint32_t size_ = 0;
    const char* text_ = nullptr;  // string bytes or number text
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
        const Value* elements;
        const Member* members;
    } u_{.u = 0};
};

// Object member; names always pass the text rules.
struct Member {
    std::string_view name;
    Value value;
};

// Owns the tree of one parsed text. The text itself is not copied: strings
// without escapes point into it, so it must outlive the document.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Value& root() const { return root_; }

private:
    friend class Parser;
    struct Arena;
    std::unique_ptr<Arena> arena_;
    Value root_;
};

// Parses one whole text: one JSON value with only whitespace (space, tab,
// line feed, carriage return) around it. RFC 8259 strictly (no leading "+"
// or zeros, no bare ".", escapes as the RFC lists them), raw bytes valid
// UTF-8, nesting at most `kMaxDepth`. Raw control characters and lone
// surrogate escapes in strings are accepted here and marked on the value
// (see `Value::strict`); member names must pass the text rules.
Result<Document> parse(std::string_view text);

// ---------------------------------------------------------------- writer

// Compact writer appending to a string: no whitespace, members and elements
// separated by commas automatically. Member names and texts get exactly the
// escapes \" \\ \b \f \n \r \t and \u00xx (lower-case hex) for the other
// bytes below 0x20; nothing else is escaped.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    std::string& out() { return out_; }

    Writer& null();
    Writer& boolean(bool v);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& integer(T v) {
        if constexpr (std::is_signed_v<T>)
            return write_i64(v);
        else
            return write_u64(v);
    }
    // Shortest text that reads back as the same float; ".0" on whole values
    // written without exponent ("1.0", "1e20"); not finite: null.
    Writer& f32(float v);
    Writer& f64(double v);
    Writer& string(std::string_view text);
    Writer& character(char32_t c);
    // [n,n,...] with one decimal 0..255 per byte; [] when empty.
    Writer& bytes(std::span<const std::uint8_t> data);
    Writer& result(const IpcResult& r);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // A member name and its ":"; the next call writes the member's value.
    Writer& key(std::string_view name);

    // Envelope: `{"t":"Name"`. Follow with `content()` and the payload for a
    // variant that carries one, then `end_object()`.
    Writer& tag(std::string_view variant) { return begin_object().key("t").string(variant); }
    Writer& content() { return key("c"); }

    // null, or the value written by `write(*this, value)`.
    template <class T, class F>
    Writer& optional(const std::optional<T>& v, F&& write) {
        if (!v) return null();
        write(*this, *v);
        return *this;
    }

private:
    Writer& write_i64(std::int64_t v);
    Writer& write_u64(std::uint64_t v);
    void separate() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = true;
    }

    std::string& out_;
    bool need_comma_ = false;
};

// The text `Writer::f32` writes for `v`.
std::string f32_text(float v);

// ---------------------------------------------------------------- readers

// Integer of any width: a number without fraction or exponent (not -0) in
// range of T, read exactly.
template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<T> read_int(const Value& v) {
    if (v.kind() == Kind::Unsigned) {
        if (v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(v.as_unsigned());
        return reject("integer out of range");
    }
    if (v.kind() == Kind::Signed) {
        if constexpr (std::is_signed_v<T>) {
            if (v.as_signed() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                return static_cast<T>(v.as_signed());
        }
        return reject("integer out of range");
    }
    return reject("integer expected");
}

// Any number, converted from its text to the nearest float; not null.
Result<float> read_f32(const Value& v);
Result<double> read_f64(const Value& v);
Result<bool> read_bool(const Value& v);
// A string of exactly one scalar value.
Result<char32_t> read_char(const Value& v);
// A string passing the text rules.
Result<std::string> read_text(const Value& v);
Result<std::string_view> read_text_view(const Value& v);
// An array of integers 0..255 only.
Result<Bytes> read_bytes(const Value& v);
// Such an array, or any string (raw control characters kept, lone surrogate
// escapes as their 3-byte pattern).
Result<Bytes> read_byte_buffer(const Value& v);
// {"Ok": bytes} or {"Err": text}, exactly one member.
Result<IpcResult> read_result(const Value& v);

// The value type a reader `F` yields.
template <class F>
using read_type = typename std::invoke_result_t<F, const Value&>::value_type;

// `out` = `read(v)` on success; for record fields:
// `case 0: return json::read_into(value, r.id, json::read_int<std::int32_t>);`
template <class T, class F>
Status read_into(const Value& v, T& out, F&& read) {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// null: nothing; else `read(v)`.
template <class F>
Result<std::optional<read_type<F>>> read_optional(const Value& v, F&& read) {
    // Built in place: copying an empty optional trips GCC 12's
    // maybe-uninitialized warning.
    using Out = Result<std::optional<read_type<F>>>;
    if (v.is_null()) return Out(std::in_place);
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    return Out(std::in_place, std::move(*r));
}

// An array; every element read with `read`.
template <class F>
Result<std::vector<read_type<F>>> read_list(const Value& v, F&& read) {
    if (!v.is_array()) return reject("array expected");
    std::vector<read_type<F>> out;
    out.reserve(v.size());
    for (const Value& e : v.elements()) {
        auto r = read(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// The elements of an array of exactly `n` elements.
Result<std::span<const Value>> read_array_n(const Value& v, std::size_t n);

// A tuple: an array of exactly as many elements as readers, in order.
template <class... F>
Result<std::tuple<read_type<F>...>> read_tuple(const Value& v, F&&... read) {
    auto elems = read_array_n(v, sizeof...(F));
    if (!elems) return std::unexpected(elems.error());
    std::optional<Error> err;
    std::size_t i = 0;
    // Reads every element in order; the first failure wins.
    auto one = [&](auto&& reader) -> std::optional<std::decay_t<decltype(*reader((*elems)[0]))>> {
        const Value& e = (*elems)[i++];
        if (err) return std::nullopt;
        auto r = reader(e);
        if (!r) {
            err = r.error();
            return std::nullopt;
        }
        return std::move(*r);
    };
    std::tuple<std::optional<read_type<F>>...> parts{one(read)...};
    if (err) return std::unexpected(*err);
    return std::apply([](auto&&... p) { return std::tuple<read_type<F>...>(std::move(*p)...); },
                      std::move(parts));
}

// An object; of a repeated name the later value counts.
template <class F>
Result<std::map<std::string, read_type<F>>> read_map(const Value& v, F&& read) {
    if (!v.is_object()) return reject("object expected");
    std::map<std::string, read_type<F>> out;
    for (const Member& m : v.members()) {
        auto r = read(m.value);
        if (!r) return std::unexpected(r.error());
        out.insert_or_assign(std::string(m.name), std::move(*r));
    }
    return out;
}

// ---------------------------------------------------------------- envelope

// What a variant carries: nothing, an optional payload (may be left out), or
// a payload that must be present.
enum class Payload : std::uint8_t { Unit, Optional, Required };

struct Variant {
    std::string_view name;
    Payload payload;
};

struct EnumTable {
    std::span<const Variant> variants;
    // Nested enums take their position as tag inside held content; the
    // top-level message never does.
    bool positions_in_held = true;
};

// Direct: the value stands in the text where its reader expects it. Held:
// it lies inside a content that came before its tag (at any outer level).
enum class Context : std::uint8_t { Direct, Held };

struct Envelope {
    std::size_t index = 0;  // position of the variant in the table
    // The content; nullptr when "c" was left out, and always for a unit
    // variant (whose content, when present, was checked to be null).
    const Value* content = nullptr;
    // Context to read the content in: Held when "c" came before "t" or the
    // envelope itself was held.
    Context content_context = Context::Direct;
};

// Reads an adjacently tagged value: {"t":tag,"c":content} in either member
// order (other members skipped, a second "t" or "c" rejected, "t" required;
// "c" may be left out only for unit and optional-payload variants), or
// [name, content] of exactly two elements. A tag is the name as a string or
// {"Name":null}; in held context, for a table that allows it, an unsigned
// position in the object form too.
Result<Envelope> read_envelope(const Value& v, const EnumTable& table, Context ctx);

// The payload of an optional-payload variant: nothing when "c" was left out
// or null.
template <class F>
Result<std::optional<read_type<F>>> read_optional_content(const Envelope& env, F&& read) {
    if (!env.content) return Result<std::optional<read_type<F>>>(std::in_place);
    return read_optional(*env.content, std::forward<F>(read));
}

// ---------------------------------------------------------------- records

// Index of `name` in `fields`, or npos.
inline std::size_t field_index(std::span<const std::string_view> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == name) return i;
    return static_cast<std::size_t>(-1);
}

namespace detail {
// A member nobody reads: fine unless it holds a string that breaks the
// text rules.
Status skip(const Value& v);

// The object form shared by both kinds of record: members of other names
// skipped, a known field given twice rejected; the fields seen come back as
// a bit set.
template <class F>
Result<std::uint64_t> read_record_object(const Value& v, std::span<const std::string_view> fields, F& read_field) {
    if (fields.size() > 64) return reject("record too wide");
    std::uint64_t seen = 0;
    for (const Member& m : v.members()) {
        std::size_t i = field_index(fields, m.name);
        if (i == static_cast<std::size_t>(-1)) {
            if (auto s = skip(m.value); !s) return std::unexpected(s.error());
            continue;
        }
        if (seen & (std::uint64_t{1} << i)) return reject("repeated field");
        seen |= std::uint64_t{1} << i;
        if (auto s = read_field(i, m.value); !s) return std::unexpected(s.error());
    }
    return seen;
}

inline bool all_fields(std::uint64_t seen, std::size_t count) {
    return seen == (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
}
}  // namespace detail

// All-or-nothing record (record variants): an object only; every field of
// `fields` required; members of other names skipped; a field given twice
// rejected. `read_field(index, value)` reads one field and returns Status.
template <class F>
Status read_record(const Value& v, std::span<const std::string_view> fields, F&& read_field) {
    if (!v.is_object()) return reject("object expected");
    auto seen = detail::read_record_object(v, fields, read_field);
    if (!seen) return std::unexpected(seen.error());
    if (!detail::all_fields(*seen, fields.size())) return reject("missing field");
    return {};
}

// What a plain record does with a field that is not given.
enum class Missing : std::uint8_t { Default, Reject };

// Plain record: an object as above, or an array of the field values in
// declaration order (no more values than fields). With Missing::Default a
// field left out keeps what the caller put there; with Missing::Reject
// every field must be given. Repeated known members are rejected; other
// members skipped.
template <class F>
Status read_plain_record(const Value& v, std::span<const std::string_view> fields, Missing missing,
                         F&& read_field) {
    if (v.is_array()) {
        auto elems = v.elements();
        if (elems.size() > fields.size()) return reject("too many record values");
        if (missing == Missing::Reject && elems.size() < fields.size()) return reject("missing field");
        for (std::size_t i = 0; i < elems.size(); ++i)
            if (auto s = read_field(i, elems[i]); !s) return s;
        return {};
    }
    if (!v.is_object()) return reject("record expected");
    auto seen = detail::read_record_object(v, fields, read_field);
    if (!seen) return std::unexpected(seen.error());
    if (missing == Missing::Reject && !detail::all_fields(*seen, fields.size())) return reject("missing field");
    return {};
}

// One field of a lenient configuration record: `out` takes `read(v)` when
// that succeeds and keeps its default when the value cannot be used as the
// field's type. A grammar fault inside the value (a string that breaks the
// text rules) still rejects.
template <class T, class F>
Status read_lenient(const Value& v, T& out, F&& read) {
    auto r = read(v);
    if (r) {
        out = std::move(*r);
        return {};
    }
    return detail::skip(v);
}

}  // namespace json
