/*
 * Tests the TOML writer: how toml_string picks among literal, multi-line literal and basic string
 * forms, when toml_key quotes a key, and how write_toml lays out a TomlTable built by chained add
 * calls. Every expected form is also parsed with toml++ to confirm a reader gets the original
 * value back. write_toml returns an optional that is empty when any string, key or array element
 * is invalid UTF-8.
 */
#include "config/toml_writer.h"

#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace {

using config::TomlArray;
using config::TomlTable;

// What a reader makes of `k = <form>`.
std::string read_back(const std::string& form) {
    auto doc = toml::parse("k = " + form + "\n");
    // value() throws std::bad_optional_access when k is not a string, which fails the test.
    return doc["k"].value<std::string>().value();
}

TEST(TomlWriter, StringFormsRoundTrip) {
    struct Case {
        std::string text;
        std::string form;
    };
    // Preference shown by the cases: a single-quoted literal when the text has no single quote,
    // newline or control character other than tab, and a basic string for a quote without
    // newlines. A newline calls for a multi-line literal, whose opening newline readers drop,
    // hence the doubled newline for "\nleading". Text holding ''', ending in a quote, or holding
    // \r or other control characters falls back to an escaped basic string.
    const Case cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"back\\slash \"q\"", "'back\\slash \"q\"'"},
        {"tab\there", "'tab\there'"},
        {"h\xC3\xA9llo", "'h\xC3\xA9llo'"},
        // A quote rules out the one-line literal form.
        {"it's", "\"it's\""},
        // Newlines: multi-line literal opening with ''' and a newline.
        {"a\nb", "'''\na\nb'''"},
        {"\nleading", "'''\n\nleading'''"},
        {"it's\nfine", "'''\nit's\nfine'''"},
        // Forms a multi-line literal cannot hold fall back to basic.
        {"x'''y\nz", "\"x'''y\\nz\""},
        {"ends\nwith'", "\"ends\\nwith'\""},
        {"crlf\r\n", "\"crlf\\r\\n\""},
        {"nul\x01" "bell\x07", "\"nul\\u0001bell\\u0007\""},
        {"del\x7f", "\"del\\u007F\""},
        {"esc \b\f", "\"esc \\b\\f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // The writer must produce exactly this form, and reading the form back must give the
        // original text.
        EXPECT_EQ(config::toml_string(c.text), c.form);
        EXPECT_EQ(read_back(c.form), c.text);
    }
}

TEST(TomlWriter, KeysAreQuotedWhenNotBare) {
    // Only ASCII letters, digits, - and _ stay bare. An empty key, a space, a dot, a quote or a
    // non-ASCII letter all force a double-quoted, escaped key.
    const std::pair<const char*, const char*> cases[] = {
        {"plain-key_1", "plain-key_1"}, {"a b", "\"a b\""},   {"", "\"\""},
        {"a.b", "\"a.b\""},             {"q\"", "\"q\\\"\""}, {"\xC3\xA9", "\"\xC3\xA9\""},
    };
    for (const auto& [key, form] : cases) {
        EXPECT_EQ(config::toml_key(key), form);
        auto doc = toml::parse(std::string(form) + " = 1\n");
        // contains(key) proves the quoted form names one key; a bare a.b would instead make a
        // nested table.
        EXPECT_TRUE(doc.contains(key)) << form;
    }
}

// Plain values keep insertion order, while tables follow all of them even though socks was added
// second. Each table is preceded by a blank line and headed by its dotted path, as in
// [outer.inner]. Non-empty arrays get one element per line with four spaces and a trailing comma,
// and nested arrays stay inline. An empty table still gets its header.
TEST(TomlWriter, DocumentKeepsOrderWithTablesLast) {
    TomlTable socks;
    socks.add("proxy", "h:1080").add("username", "u").add("password", "");
    TomlTable doc;
    doc.add("name", "x")
        .add("socks", socks)  // declared before plain values: still written after them
        .add("count", std::int32_t{-3})
        .add("big", std::int64_t{9007199254740993})
        .add("flag", true)
        .add("empty", TomlArray{})
        .add("key_pair", TomlArray{config::toml_byte_array({0, 255}), config::toml_byte_array({7})})
        .add("fav", config::toml_string_array({"a", "b c"}))
        .add("options", config::toml_string_map({{"allow-websocket", "Y"}, {"key with space", "multi\nline"}}))
        .add("keys_confirmed", config::toml_bool_map({}))
        .add("outer", TomlTable{}.add("v", 1).add("inner", TomlTable{}.add("w", false)));
    auto text = config::write_toml(doc);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "name = 'x'\n"
              "count = -3\n"
              "big = 9007199254740993\n"
              "flag = true\n"
              "empty = []\n"
              "key_pair = [\n"
              "    [0, 255],\n"
              "    [7],\n"
              "]\n"
              "fav = [\n"
              "    'a',\n"
              "    'b c',\n"
              "]\n"
              "\n"
              "[socks]\n"
              "proxy = 'h:1080'\n"
              "username = 'u'\n"
              "password = ''\n"
              "\n"
              "[options]\n"
              "allow-websocket = 'Y'\n"
              "\"key with space\" = '''\nmulti\nline'''\n"
              "\n"
              "[keys_confirmed]\n"
              "\n"
              "[outer]\n"
              "v = 1\n"
              "\n"
              "[outer.inner]\n"
              "w = false\n");

    auto parsed = toml::parse(*text);
    EXPECT_EQ(parsed["count"].value<std::int64_t>(), -3);
    EXPECT_EQ(parsed["big"].value<std::int64_t>(), 9007199254740993);
    EXPECT_EQ(parsed["key_pair"][0][1].value<std::int64_t>(), 255);
    EXPECT_EQ(parsed["options"]["key with space"].value<std::string>(), "multi\nline");
    EXPECT_TRUE(parsed["keys_confirmed"].is_table());
    EXPECT_EQ(parsed["outer"]["inner"]["w"].value<bool>(), false);
}

// With no plain values the first header has no blank line before it, and an empty table writes as
// an empty string rather than failing.
TEST(TomlWriter, OnlyTablesGiveHeaderWithoutLeadingBlankLine) {
    TomlTable doc;
    doc.add("options", TomlTable{}.add("a", "b"));
    EXPECT_EQ(config::write_toml(doc).value(), "[options]\na = 'b'\n");
    EXPECT_EQ(config::write_toml(TomlTable{}).value(), "");
}

// Invalid UTF-8 in a value, a key, an array element or a nested table makes the whole write_toml
// call fail.
TEST(TomlWriter, RefusesInvalidUtf8Anywhere) {
    const std::string bad = "a\xFF";
    const TomlTable docs[] = {
        TomlTable{}.add("k", bad),
        TomlTable{}.add(bad, "v"),
        TomlTable{}.add("arr", TomlArray{"ok", bad}),
        TomlTable{}.add("t", TomlTable{}.add("k", bad)),
    };
    for (const auto& doc : docs) EXPECT_FALSE(config::write_toml(doc).has_value());
}

}  // namespace
