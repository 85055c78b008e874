// Our TOML emitter for the configuration files. A record describes itself as
// a `TomlTable` (entries in declaration order); `write_toml` lays it out with
// the plain values first and the tables last, arrays one element per line, and
// each string in the first form its text allows: literal ('...'), multi-line
// literal (''' + newline), else basic with escapes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace config {

struct TomlValue;
struct TomlEntry;

using TomlArray = std::vector<TomlValue>;

struct TomlTable {
    std::vector<TomlEntry> entries;

    // Appends an entry; keys are written in the order they are added.
    TomlTable& add(std::string key, TomlValue value);
    bool empty() const { return entries.empty(); }
};

struct TomlValue {
    std::variant<std::string, std::int64_t, bool, TomlArray, TomlTable> data;

    // Defined below, once TomlEntry is complete: building the variant needs
    // every alternative, a table of entries included, to be destructible.
    TomlValue(std::string s);
    TomlValue(std::string_view s);
    TomlValue(const char* s);
    TomlValue(bool b);
    TomlValue(std::int64_t i);
    TomlValue(std::int32_t i);
    TomlValue(TomlArray a);
    TomlValue(TomlTable t);
};

struct TomlEntry {
    std::string key;
    TomlValue value;
};

inline TomlValue::TomlValue(std::string s) : data(std::move(s)) {}
inline TomlValue::TomlValue(std::string_view s) : data(std::string(s)) {}
inline TomlValue::TomlValue(const char* s) : data(std::string(s)) {}
inline TomlValue::TomlValue(bool b) : data(b) {}
inline TomlValue::TomlValue(std::int64_t i) : data(i) {}
inline TomlValue::TomlValue(std::int32_t i) : data(std::int64_t{i}) {}
inline TomlValue::TomlValue(TomlArray a) : data(std::move(a)) {}
inline TomlValue::TomlValue(TomlTable t) : data(std::move(t)) {}

// Helpers for the common record field shapes.
TomlArray toml_byte_array(const std::vector<std::uint8_t>& bytes);
TomlArray toml_string_array(const std::vector<std::string>& items);
TomlTable toml_string_map(const std::map<std::string, std::string>& map);
TomlTable toml_bool_map(const std::map<std::string, bool>& map);

// The document text. Fails when a key or string is not valid UTF-8 (such a
// file could never be read back).
vex::Result<std::string> write_toml(const TomlTable& document);

// Single pieces, exposed for tests and for records with special needs.
std::string toml_key(std::string_view key);
std::string toml_string(std::string_view text);

}  // namespace config
