/*
 * Serializes an in-memory TOML tree to text. A TomlTable is a list of key/value entries kept in
 * insertion order. write_toml first checks every key and string for valid UTF-8, then writes the
 * root's plain keys followed by one [header] section per nested table, recursing with a dotted
 * path. Arrays at table level get one element per line, while anything nested inside an array is
 * written inline. Keys use the bare form when they can, and strings use the simplest quoting their
 * content allows.
 */
#include "config/toml_writer.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace config {

TomlTable& TomlTable::add(std::string key, TomlValue value) {
    // Repeated keys are not merged: each added entry is written, duplicates included.
    entries.push_back(TomlEntry{std::move(key), std::move(value)});
    return *this;
}

TomlArray toml_byte_array(const std::vector<std::uint8_t>& bytes) {
    TomlArray out;
    out.reserve(bytes.size());
    // Each byte becomes a TOML integer, so 0xFF is written as 255.
    for (auto b : bytes) out.emplace_back(std::int64_t{b});
    return out;
}

TomlArray toml_string_array(const std::vector<std::string>& items) {
    TomlArray out;
    out.reserve(items.size());
    for (const auto& s : items) out.emplace_back(s);
    return out;
}

TomlTable toml_string_map(const std::map<std::string, std::string>& map) {
    TomlTable t;
    for (const auto& [k, v] : map) t.add(k, v);
    return t;
}

TomlTable toml_bool_map(const std::map<std::string, bool>& map) {
    TomlTable t;
    for (const auto& [k, v] : map) t.add(k, v);
    return t;
}

namespace {

// Bare keys allow only ASCII letters, digits, _ and -. An empty key returns false, so it is
// written quoted as "".
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Covers the C0 controls and DEL, tab included; each caller decides whether to exempt tab.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (is_control(c)) out += fmt::format("\\u{:04X}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

// Declared ahead because the table check and the value check call each other.
bool valid_utf8(const TomlValue& value);

bool valid_utf8(const TomlTable& table) {
    for (const auto& e : table.entries)
        if (!vex::utf8::is_valid(e.key) || !valid_utf8(e.value)) return false;
    return true;
}

bool valid_utf8(const TomlValue& value) {
    // Integers and booleans need no check and fall through to the final true.
    if (auto* s = std::get_if<std::string>(&value.data)) return vex::utf8::is_valid(*s);
    if (auto* a = std::get_if<TomlArray>(&value.data)) {
        for (const auto& v : *a)
            if (!valid_utf8(v)) return false;
        return true;
    }
    if (auto* t = std::get_if<TomlTable>(&value.data)) return valid_utf8(*t);
    return true;
}

// Declared ahead for the mutual recursion with write_inline_table.
void write_inline(std::string& out, const TomlValue& value);

void write_inline_table(std::string& out, const TomlTable& table) {
    // An empty table prints as {} rather than with padding spaces.
    if (table.empty()) {
        out += "{}";
        return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& e : table.entries) {
        if (!first) out += ", ";
        first = false;
        // Example: a table with a=1 and b="x" becomes { a = 1, b = 'x' }.
        out += toml_key(e.key);
        out += " = ";
        write_inline(out, e.value);
    }
    out += " }";
}

void write_inline(std::string& out, const TomlValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += toml_string(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, TomlArray>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ", ";
                    write_inline(out, v[i]);
                }
                out += ']';
            } else {
                // The only alternative left at this point is TomlTable.
                write_inline_table(out, v);
            }
        },
        value.data);
}

// A top-level or table-level array: one element per line.
void write_pretty_array(std::string& out, const TomlArray& array) {
    if (array.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (const auto& v : array) {
        out += "    ";
        write_inline(out, v);
        // Every element, the last one included, ends with a comma, which TOML allows inside
        // arrays.
        out += ",\n";
    }
    out += ']';
}

void write_table_body(std::string& out, const TomlTable& table, const std::string& path) {
    // Plain values first: TOML puts every key after a header into that table.
    for (const auto& e : table.entries) {
        // Tables are held back for the second pass. Tables nested inside arrays still print inline
        // through the array writer.
        if (std::holds_alternative<TomlTable>(e.value.data)) continue;
        out += toml_key(e.key);
        out += " = ";
        if (auto* a = std::get_if<TomlArray>(&e.value.data)) write_pretty_array(out, *a);
        else write_inline(out, e.value);
        out += '\n';
    }
    for (const auto& e : table.entries) {
        const auto* sub = std::get_if<TomlTable>(&e.value.data);
        if (!sub) continue;
        // Example: table "a" holding table "b c" gets the header [a."b c"], each part quoted on
        // its own by toml_key.
        std::string sub_path = path.empty() ? toml_key(e.key) : path + "." + toml_key(e.key);
        // A blank line separates sections. A document with no plain root keys starts directly with
        // its first header.
        if (!out.empty()) out += '\n';
        out += "[" + sub_path + "]\n";
        write_table_body(out, *sub, sub_path);
    }
}

}  // namespace

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string(key); }

std::string toml_string(std::string_view text) {
    bool newline = false;
    bool quote = false;
    bool other_control = false;
    // One pass records which characters force a stronger quoting form.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\n') newline = true;
        else if (ch == '\'') quote = true;
        else if (ch != '\t' && is_control(c)) other_control = true;
    }
    // Literal strings cannot hold controls other than tab, so such text needs escapes.
    if (other_control) return basic_string(text);
    // Example: abc becomes 'abc'. a'b fails this test and ends as the basic string "a'b".
    if (!newline && !quote) return "'" + std::string(text) + "'";
    // The newline after the opening ''' is dropped by readers, so the text's
    // own first character survives.
    if (newline && text.find("'''") == std::string_view::npos && text.back() != '\'')
        return "'''\n" + std::string(text) + "'''";
    // Text that has a newline but also contains ''' or ends in ' cannot close a multi-line
    // literal, so it falls to a basic string here.
    return basic_string(text);
}

vex::Result<std::string> write_toml(const TomlTable& document) {
    // Checking first means a bad string anywhere yields an error and no partial text.
    if (!valid_utf8(document)) return vex::fail(vex::ErrorKind::InvalidData, "string is not valid UTF-8");
    std::string out;
    // The root has an empty path, so its sub-tables get plain headers such as [options].
    write_table_body(out, document, "");
    return out;
}

}  // namespace config
