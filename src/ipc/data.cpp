// Writers and readers of the whole catalogue, driven by the descriptors of
// data_desc.h: one generic path per payload form and per value type.
// GCC 12 reports moves of std::expected and std::variant built here as
// "may be used uninitialized" at -O2; the values are always initialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ipc/data.h"

#include <array>
#include <cmath>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/data_desc.h"
#include "ipc/data_records.h"
#include "json/json.h"
#include "keymo/input_key.h"

namespace ipc {
namespace {

using json::Context;
using json::Value;
using json::Writer;
using namespace desc;

// True only when T is Tmpl applied to type arguments, so is_spec<std::optional<int>,
// std::optional> holds and is_spec<int, std::optional> does not. std::map and std::vector match
// with their defaulted comparator and allocator arguments included in the pack.
template <class T, template <class...> class Tmpl>
struct is_spec : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct is_spec<Tmpl<A...>, Tmpl> : std::true_type {};

// The descriptor tuple's type with const removed, so std::tuple_element yields each Field type
// itself and its Member and CodecTag aliases can be read.
template <class T>
using Fields = std::remove_const_t<decltype(Desc<T>::fields)>;
// Counts every described field, carried or not; FileBlockFromCM gives 5 although only 4 of them
// appear in its JSON.
template <class T>
constexpr std::size_t FIELD_COUNT = std::tuple_size_v<Fields<T>>;

// ---------------------------------------------------------------- writing

template <TaggedEnum E>
void write_enum(Writer& w, const E& e);

// Writes a "t" key holding "Cursor" ahead of the five fields, always in the order x, y, argb,
// btns, text. The text goes through write_text like any std::string value.
void write_cursor(Writer& w, const Cursor& c) {
    w.begin_object();
    w.key("t").string("Cursor");
    w.key("x").f32(c.x);
    w.key("y").f32(c.y);
    w.key("argb").integer(c.argb);
    w.key("btns").integer(c.btns);
    w.key("text");
    write_text(w, c.text);
    w.end_object();
}

// Picks the JSON form from the static type alone, and read_value mirrors it branch for branch.
// Branch order matters: std::string and bool are tested before the integral test because bool is
// integral. Each container case recurses into this function for its elements.
template <class T>
void write_value(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        write_text(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        w.bytes(v);
    } else if constexpr (std::is_same_v<T, FileResult>) {
        w.result(v);
    } else if constexpr (std::is_same_v<T, keymo::InputKey> || std::is_same_v<T, keymo::PointerButton>) {
        keymo::write_json(w, v);
    } else if constexpr (std::is_same_v<T, config::Socks5Server> || std::is_same_v<T, config::Config> ||
                         std::is_same_v<T, config::Config2>) {
        // The config records have their own write_json overloads, found by ordinary lookup.
        write_json(w, v);
    } else if constexpr (std::is_same_v<T, Cursor>) {
        write_cursor(w, v);
    } else if constexpr (TaggedEnum<T>) {
        // A nested tagged enum writes a full envelope of its own through write_enum.
        write_enum(w, v);
    } else if constexpr (is_spec<T, std::optional>::value) {
        // An empty optional becomes null, which read_value turns back into an empty optional.
        if (v)
            write_value(w, *v);
        else
            w.null();
    } else if constexpr (is_spec<T, std::pair>::value) {
        // A pair is the two-element array [first, second], and read_value requires exactly two
        // elements.
        w.begin_array();
        write_value(w, v.first);
        write_value(w, v.second);
        w.end_array();
    } else if constexpr (is_spec<T, std::vector>::value) {
        w.begin_array();
        for (const auto& e : v) write_value(w, e);
        w.end_array();
    } else if constexpr (is_spec<T, std::map>::value) {
        // std::map iterates in key order, so equal maps always produce identical text.
        w.begin_object();
        for (const auto& [k, e] : v) {
            write_key(w, k);
            write_value(w, e);
        }
        w.end_object();
    } else {
        // The condition depends on T, so the assertion fires only for a type that actually reaches
        // this branch, and it reports the gap at compile time.
        static_assert(sizeof(T) == 0, "no JSON form");
    }
}

// Emits only the payload content; the envelope around it comes from write_enum. A Unit form
// matches no branch and writes nothing. For Config{"lang", std::nullopt} the Tuple branch gives
// ["lang",null], and for ChatMessage{"hi"} the Struct branch gives {"text":"hi"}.
template <class P>
void write_payload(Writer& w, const P& p) {
    constexpr Form form = Desc<P>::form;
    const auto& fields = Desc<P>::fields;
    if constexpr (form == Form::Newtype) {
        // A Newtype payload is its one member's own form with no wrapper, so ClickTime{5} writes
        // 5.
        write_value(w, p.*(std::get<0>(fields).ptr));
    } else if constexpr (form == Form::Tuple) {
        w.begin_array();
        std::apply([&](const auto&... f) { (write_value(w, p.*(f.ptr)), ...); }, fields);
        w.end_array();
    } else if constexpr (form == Form::Struct) {
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    using F = std::decay_t<decltype(fd)>;
                    // NotCarried fields drop both key and value. Other codec tags do not change
                    // the written form, which always follows the member type.
                    if constexpr (!std::is_same_v<typename F::CodecTag, NotCarried>) {
                        w.key(fd.name);
                        write_value(w, p.*(fd.ptr));
                    }
                };
                (one(f), ...);
            },
            fields);
        w.end_object();
    }
}

// w.tag opens the envelope object that end_object closes, so the two stay paired for every
// alternative. A Unit payload such as Close yields {"t":"Close"} with no content key.
template <TaggedEnum E>
void write_enum(Writer& w, const E& e) {
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            w.tag(Desc<P>::name);
            if constexpr (Desc<P>::form != Form::Unit) {
                w.content();
                write_payload(w, p);
            }
            w.end_object();
        },
        e.value);
}

// ---------------------------------------------------------------- reading

template <TaggedEnum E>
json::Result<E> read_enum(const Value& v, Context ctx);

template <class T>
json::Result<T> read_value(const Value& v, Context ctx);

// Wraps json::read_f32 and turns any infinite or NaN result into a rejection, so every float read
// from text is finite.
json::Result<float> read_finite_f32(const Value& v) {
    auto f = json::read_f32(v);
    if (!f) return f;
    // A number beyond float's range would be written back as null.
    if (!std::isfinite(*f)) return json::reject("number out of float range");
    return f;
}

// All five keys must be present (Missing::Reject). Each key is parsed by its position in names,
// and the first failing field's error is returned while the partly filled Cursor is discarded.
json::Result<Cursor> read_cursor(const Value& v) {
    static constexpr std::array<std::string_view, 5> names = {"x", "y", "argb", "btns", "text"};
    Cursor c;
    auto st = json::read_plain_record(v, names, json::Missing::Reject,
                                      [&](std::size_t i, const Value& f) -> json::Status {
                                          // Moves a parsed value into its member, or passes the
                                          // parse error on unchanged.
                                          auto set = [](auto& out, auto r) -> json::Status {
                                              if (!r) return std::unexpected(r.error());
                                              out = std::move(*r);
                                              return {};
                                          };
                                          // Case numbers are positions in names; reordering one
                                          // without the other would store values in the wrong
                                          // members.
                                          switch (i) {
                                              case 0: return set(c.x, read_finite_f32(f));
                                              case 1: return set(c.y, read_finite_f32(f));
                                              case 2: return set(c.argb, json::read_int<std::uint32_t>(f));
                                              case 3: return set(c.btns, json::read_int<std::int32_t>(f));
                                              default: return set(c.text, json::read_text(f));
                                          }
                                      });
    if (!st) return std::unexpected(st.error());
    return c;
}

// Uses the same type dispatch as write_value and returns the first error it meets. ctx is
// forwarded to every element but is used only by nested enums, whose envelope reading takes it.
template <class T>
json::Result<T> read_value(const Value& v, Context ctx) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json::read_text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return json::read_bool(v);
    } else if constexpr (std::is_integral_v<T>) {
        return json::read_int<T>(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_finite_f32(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return json::read_bytes(v);
    } else if constexpr (std::is_same_v<T, FileResult>) {
        return json::read_result(v);
    } else if constexpr (std::is_same_v<T, keymo::InputKey>) {
        return keymo::input_key_from_json(v);
    } else if constexpr (std::is_same_v<T, keymo::PointerButton>) {
        return keymo::pointer_button_from_json(v);
    } else if constexpr (std::is_same_v<T, config::Socks5Server>) {
        return socks5_from_json(v);
    } else if constexpr (std::is_same_v<T, config::Config>) {
        return config_from_json(v);
    } else if constexpr (std::is_same_v<T, config::Config2>) {
        return config2_from_json(v);
    } else if constexpr (std::is_same_v<T, Cursor>) {
        return read_cursor(v);
    } else if constexpr (TaggedEnum<T>) {
        return read_enum<T>(v, ctx);
    } else if constexpr (is_spec<T, std::optional>::value) {
        // JSON null always means an empty optional and is never passed to the inner reader.
        if (v.is_null()) return T{};
        auto r = read_value<typename T::value_type>(v, ctx);
        if (!r) return std::unexpected(r.error());
        return T(std::move(*r));
    } else if constexpr (is_spec<T, std::pair>::value) {
        // Exactly two elements, read left to right; for OnlineStatus, [12,true] gives {12, true},
        // and [12] is rejected.
        auto elems = json::read_array_n(v, 2);
        if (!elems) return std::unexpected(elems.error());
        auto a = read_value<typename T::first_type>((*elems)[0], ctx);
        if (!a) return std::unexpected(a.error());
        auto b = read_value<typename T::second_type>((*elems)[1], ctx);
        if (!b) return std::unexpected(b.error());
        return T(std::move(*a), std::move(*b));
    } else if constexpr (is_spec<T, std::vector>::value) {
        // ctx is captured by value, so every element is read with the same context.
        return json::read_list(v, [ctx](const Value& e) { return read_value<typename T::value_type>(e, ctx); });
    } else if constexpr (is_spec<T, std::map>::value) {
        return json::read_map(v, [ctx](const Value& e) { return read_value<typename T::mapped_type>(e, ctx); });
    } else {
        static_assert(sizeof(T) == 0, "no JSON form");
    }
}

// A field's value by the field's codec.
template <class F>
json::Result<typename F::Member> read_field(const Value& v, Context ctx) {
    using Codec = typename F::CodecTag;
    // Codec tags change only reading: a Buffer member is read with read_byte_buffer, while the
    // writer still emits it by its member type.
    if constexpr (std::is_same_v<Codec, Buffer>) {
        return json::read_byte_buffer(v);
    } else if constexpr (std::is_same_v<Codec, BufferList>) {
        // Each list element is read in turn as a byte buffer.
        return json::read_list(v, json::read_byte_buffer);
    } else {
        return read_value<typename F::Member>(v, ctx);
    }
}

template <class P, std::size_t I>
json::Status read_into(P& p, const Value& v, Context ctx) {
    using F = std::tuple_element_t<I, Fields<P>>;
    auto r = read_field<F>(v, ctx);
    if (!r) return std::unexpected(r.error());
    p.*(std::get<I>(Desc<P>::fields).ptr) = std::move(*r);
    return {};
}

// Struct payloads: names of the fields that travel, and their tuple indexes.
template <class P>
constexpr std::size_t carried_count() {
    // Adds 1 for each field whose codec is not NotCarried; FileBlockFromCM's five fields give 4.
    std::size_t n = 0;
    std::apply([&](const auto&... f) { ((n += !std::is_same_v<typename std::decay_t<decltype(f)>::CodecTag, NotCarried>), ...); },
               Desc<P>::fields);
    return n;
}

// A compile-time table that pairs each carried field's JSON name with its index in the full fields
// tuple. It is needed because read_record reports positions among the names only.
template <class P>
struct Carried {
    static constexpr std::size_t N = carried_count<P>();
    static constexpr auto make() {
        std::pair<std::array<std::string_view, N>, std::array<std::size_t, N>> out{};
        // k counts carried fields only and i counts every field. For FileBlockFromCM, names become
        // {"id","file_num","compressed","conn_id"} and slots become {0,1,3,4}.
        std::size_t k = 0, i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (!std::is_same_v<typename std::decay_t<decltype(fd)>::CodecTag, NotCarried>) {
                        out.first[k] = fd.name;
                        out.second[k] = i;
                        ++k;
                    }
                    ++i;
                };
                (one(f), ...);
            },
            Desc<P>::fields);
        return out;
    }
    static constexpr auto table = make();
};

template <class P, std::size_t... I>
json::Status read_field_at(P& p, std::size_t index, const Value& v, Context ctx, std::index_sequence<I...>) {
    json::Status st;
    ((index == I ? (st = read_into<P, I>(p, v, ctx), 0) : 0), ...);
    return st;
}

// Builds a default P and fills it from the envelope's content according to its form. A Unit
// payload returns at once without looking at the content. The other forms read the content in the
// context the envelope reports.
template <class P>
json::Result<P> read_payload(const json::Envelope& env) {
    constexpr Form form = Desc<P>::form;
    P p{};
    if constexpr (form == Form::Unit) {
        return p;
    } else {
        if (!env.content) {
            // Absent content is accepted only for a Newtype over an optional: {"t":"SystemInfo"}
            // yields an empty value, while {"t":"ClickTime"} is rejected.
            if constexpr (optional_payload<P>()) return p;
            return json::reject("missing content");
        }
        const Value& c = *env.content;
        const Context ctx = env.content_context;
        if constexpr (form == Form::Newtype) {
            auto st = read_into<P, 0>(p, c, ctx);
            if (!st) return std::unexpected(st.error());
        } else if constexpr (form == Form::Tuple) {
            // The array must hold exactly as many elements as the payload has fields.
            auto elems = json::read_array_n(c, FIELD_COUNT<P>);
            if (!elems) return std::unexpected(elems.error());
            json::Status st;
            // st starts as success, and each step runs only while it still is. Elements are
            // therefore read in order, and reading stops at the first failure.
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((st ? (st = read_into<P, I>(p, (*elems)[I], ctx), 0) : 0), ...);
            }(std::make_index_sequence<FIELD_COUNT<P>>());
            if (!st) return std::unexpected(st.error());
        } else {
            const auto& [names, slots] = Carried<P>::table;
            // read_record hands back positions in names, and slots maps each one to its tuple
            // index. NotCarried fields are never visited and keep their default.
            auto st = json::read_record(c, names, [&](std::size_t i, const Value& f) {
                return read_field_at(p, slots[i], f, ctx, std::make_index_sequence<FIELD_COUNT<P>>());
            });
            if (!st) return std::unexpected(st.error());
        }
        return p;
    }
}

// The std::variant type held by the enum's value member.
template <TaggedEnum E>
using Alts = decltype(E::value);

// Describes every alternative for the envelope reader: its name, and whether content is forbidden,
// optional or required. For Data, Close is Unit, SystemInfo is Optional and Login is Required.
template <TaggedEnum E, std::size_t... I>
constexpr auto make_variants(std::index_sequence<I...>) {
    auto payload = []<class P>(std::type_identity<P>) {
        if constexpr (Desc<P>::form == Form::Unit) return json::Payload::Unit;
        else if constexpr (optional_payload<P>()) return json::Payload::Optional;
        else return json::Payload::Required;
    };
    return std::array<json::Variant, sizeof...(I)>{json::Variant{
        Desc<std::variant_alternative_t<I, Alts<E>>>::name,
        payload(std::type_identity<std::variant_alternative_t<I, Alts<E>>>{})}...};
}

// One entry per alternative, in variant order, so the index read_envelope reports equals the
// variant index.
template <TaggedEnum E>
inline constexpr auto VARIANTS = make_variants<E>(std::make_index_sequence<std::variant_size_v<Alts<E>>>());

// The message's own tag is always a name; nested enums take positions in
// held content.
template <TaggedEnum E>
inline const json::EnumTable TABLE{VARIANTS<E>, !std::is_same_v<E, Data>};

template <TaggedEnum E, std::size_t I>
json::Result<E> read_alternative(const json::Envelope& env) {
    auto p = read_payload<std::variant_alternative_t<I, Alts<E>>>(env);
    if (!p) return std::unexpected(p.error());
    json::Result<E> out(std::in_place);
    out->value.template emplace<I>(std::move(*p));
    return out;
}

// One reader per alternative, indexed the same way as VARIANTS.
template <TaggedEnum E, std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
    using Fn = json::Result<E> (*)(const json::Envelope&);
    return std::array<Fn, sizeof...(I)>{&read_alternative<E, I>...};
}

// read_envelope resolves the tag against TABLE<E> to an index, and the reader at that index builds
// the payload. An index past the table is rejected rather than used.
template <TaggedEnum E>
json::Result<E> read_enum(const Value& v, Context ctx) {
    static constexpr auto readers = make_readers<E>(std::make_index_sequence<std::variant_size_v<Alts<E>>>());
    auto env = json::read_envelope(v, TABLE<E>, ctx);
    if (!env) return std::unexpected(env.error());
    if (env->index >= readers.size()) return json::reject("unknown variant");
    return readers[env->index](*env);
}

// Adding or removing an alternative without updating VARIANT_COUNT stops the build here.
static_assert(std::variant_size_v<Data::Value> == Data::VARIANT_COUNT);
// Pins both ends of the variant order, so moving an alternative away from either end fails the
// build.
static_assert(NAMES<Data>.front() == "Login" && NAMES<Data>.back() == "ControlPermissionsRemoteModify");

}  // namespace

// Index 0 of the variant is Login, so a default Data holds a Login with every member at its
// default.
Data::Data() : value(std::in_place_index<0>) {}

// The returned view refers to the descriptor's static constexpr string, which lives for the whole
// program.
std::string_view Data::name() const {
    return std::visit([](const auto& p) { return Desc<std::decay_t<decltype(p)>>::name; }, value);
}

// The writer appends into out, which holds the complete frame once write_enum returns.
std::string Data::to_json() const {
    std::string out;
    Writer w(out);
    write_enum(w, *this);
    return out;
}

// Parse errors and catalogue errors both become vex errors through json::to_vex. The top level is
// read in the Direct context.
vex::Result<Data> Data::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(json::to_vex(doc.error()));
    auto d = read_enum<Data>(doc->root(), Context::Direct);
    if (!d) return std::unexpected(json::to_vex(d.error()));
    return std::move(*d);
}

}  // namespace ipc
