// The value kinds of the UI toolkit's standard method codec: null, boolean,
// integer, double, text, list and map. Map keys may be of any kind, as in the
// codec; code that expects "a map from text to values" asks `text_map`.
//
// The headless run reads and writes values as JSON: numbers without a
// fraction or exponent are integers, others doubles; an object is a map with
// text keys, and {"$map": [[key, value], ...]} is a map with keys of any kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sys/app/transcript.h"

namespace sys::ui {

struct Value;
using List = std::vector<Value>;
// Members in the order they were given.
using Map = std::vector<std::pair<Value, Value>>;

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> data;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(int i) : data(std::int64_t{i}) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(List l) : data(std::move(l)) {}
    Value(Map m) : data(std::move(m)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(data); }
    template <class T>
    const T* get() const { return std::get_if<T>(&data); }

    friend bool operator==(const Value&, const Value&) = default;
};

// A map with text keys, in the given order.
Value text_map(std::initializer_list<std::pair<std::string, Value>> members);

// The map itself when `v` is a map whose keys are all text (what a cast to a
// map from text to values accepts), else nullptr.
const Map* text_map(const Value& v);
// The value under a text key of such a map; nullptr when absent.
const Value* find(const Map& map, std::string_view key);
// The integer held by `v`, if it holds one (a double never counts).
std::optional<std::int64_t> integer(const Value* v);

transcript::Json to_json(const Value& v);
std::expected<Value, std::string> from_json(const transcript::Json& j);

}  // namespace sys::ui
