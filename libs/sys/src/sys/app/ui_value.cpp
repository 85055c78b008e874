/*
 * Builds, inspects and converts codec values. to_json writes each kind as JSON, writing a map as
 * an object only when its keys are all distinct text and otherwise as {"$map": [[key, value],
 * ...]}; from_json reads both forms back. Reading recurses with a depth count and fails once that
 * passes kMaxDepth. Maps are ordered lists of pairs, so lookups scan them in order.
 */
#include "sys/app/ui_value.h"

#include <limits>

namespace sys::ui {

// Keys stay in the given order; a repeated key is kept as a second member.
Value text_map(std::initializer_list<std::pair<std::string, Value>> members) {
    Map map;
    map.reserve(members.size());
    for (const auto& [k, v] : members) map.emplace_back(Value(k), v);
    return Value(std::move(map));
}

namespace {

// An empty map counts as having text keys.
bool has_text_keys(const Map& map) {
    for (const auto& member : map)
        if (member.first.get<std::string>() == nullptr) return false;
    return true;
}

}  // namespace

// The pointer is into v and lasts only as long as v does.
const Map* text_map(const Value& v) {
    const Map* map = v.get<Map>();
    return map != nullptr && has_text_keys(*map) ? map : nullptr;
}

// The first member with that text key wins; members with keys of other kinds are skipped.
const Value* find(const Map& map, std::string_view key) {
    for (const auto& [k, v] : map) {
        const std::string* text = k.get<std::string>();
        if (text != nullptr && *text == key) return &v;
    }
    return nullptr;
}

// A null pointer and a double such as 3.0 both give nullopt.
std::optional<std::int64_t> integer(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (const std::int64_t* i = v->get<std::int64_t>()) return *i;
    return std::nullopt;
}

using transcript::Json;

namespace {

struct ToJson {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool b) const { return b; }
    Json operator()(std::int64_t i) const { return i; }
    Json operator()(double d) const { return d; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const List& l) const {
        Json out = Json::array();
        for (const Value& v : l) out.push_back(to_json(v));
        return out;
    }
    // {"a": 1, "a": 2} has text keys but yields an object of one member, so it is written as
    // {"$map": [["a", 1], ["a", 2]]}; {1: "x"} goes to the same form directly.
    Json operator()(const Map& m) const {
        if (has_text_keys(m)) {
            Json out = Json::object();
            for (const auto& [k, v] : m) out[*k.get<std::string>()] = to_json(v);
            // A repeated text key cannot be an object member twice.
            if (out.size() == m.size()) return out;
        }
        Json pairs = Json::array();
        for (const auto& [k, v] : m) pairs.push_back(Json::array({to_json(k), to_json(v)}));
        return Json{{"$map", std::move(pairs)}};
    }
};

// Bounded like every other reader of outside input.
constexpr int kMaxDepth = 127;

std::expected<Value, std::string> read(const Json& j, int depth) {
    // from_json starts at depth 1, so a scalar inside 127 nested arrays is read at depth 128 and
    // fails.
    if (depth > kMaxDepth) return std::unexpected("value nested too deeply");
    switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The JSON library stores a non-negative integer as unsigned; 2^63 and above do not fit in
    // int64 and fail.
    case Json::value_t::number_unsigned: {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected("integer out of range");
        return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
        List list;
        for (const Json& e : j) {
            auto v = read(e, depth + 1);
            if (!v) return v;
            list.push_back(std::move(*v));
        }
        return Value(std::move(list));
    }
    case Json::value_t::object: {
        Map map;
        // Only an object whose single member is "$map" is the pairs form; {"$map": [], "x": 1} is
        // read as an ordinary object.
        if (j.size() == 1 && j.contains("$map")) {
            const Json& pairs = j["$map"];
            if (!pairs.is_array()) return std::unexpected("\"$map\" must be a list of pairs");
            for (const Json& p : pairs) {
                if (!p.is_array() || p.size() != 2) return std::unexpected("\"$map\" must be a list of pairs");
                // A pair's key and value count two levels deeper: one for the pairs list, one for
                // the pair.
                auto k = read(p[0], depth + 2);
                if (!k) return k;
                auto v = read(p[1], depth + 2);
                if (!v) return v;
                map.emplace_back(std::move(*k), std::move(*v));
            }
            return Value(std::move(map));
        }
        // Members are read in the order the ordered JSON type keeps, which gives the map's order.
        for (const auto& [k, e] : j.items()) {
            auto v = read(e, depth + 1);
            if (!v) return v;
            map.emplace_back(Value(k), std::move(*v));
        }
        return Value(std::move(map));
    }
    // JSON kinds with no codec counterpart end here.
    default: return std::unexpected("not a codec value");
    }
}

}  // namespace

Json to_json(const Value& v) { return std::visit(ToJson{}, v.data); }

std::expected<Value, std::string> from_json(const Json& j) { return read(j, 1); }

}  // namespace sys::ui
