// Typed readers over the held tree.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/json.h"

namespace {

// Parses `text` (kept alive by the caller) and reads its root with `read`.
template <class F>
auto read_text_with(const std::string& text, F&& read) -> decltype(read(std::declval<const json::Value&>())) {
    // The document lives only for this call, so read must return a value that does not point into
    // the tree. On a parse failure, json::reject must convert to read's result type.
    auto doc = json::parse(text);
    if (!doc) {
        ADD_FAILURE() << "not JSON: " << text;
        return json::reject("not JSON");
    }
    return read(doc->root());
}

// An empty want means the reader must reject the text; otherwise it must return exactly want.
template <class T>
void expect_int(const std::string& text, std::optional<T> want) {
    SCOPED_TRACE(text);
    auto r = read_text_with(text, json::read_int<T>);
    ASSERT_EQ(r.has_value(), want.has_value());
    if (want) {
        EXPECT_EQ(*r, *want);
    }
}

TEST(JsonRead, IntegersAreExactAndInRange) {
    using std::nullopt;
    // Never whole-valued floats, -0, strings, bools or null.
    for (const char* bad : {"1.0", "1e0", "1E2", "-0", "0.0", "\"1\"", "true", "null", "[1]", "{}"}) {
        // Every case must fail for both a signed and an unsigned target; -0 fails because it
        // parses as Float.
        expect_int<std::int32_t>(bad, nullopt);
        expect_int<std::uint64_t>(bad, nullopt);
    }
    // Each type is tested on both sides of its range limits, so an off-by-one in any bound would
    // show.
    expect_int<std::int32_t>("0", 0);
    expect_int<std::int32_t>("2147483647", INT32_MAX);
    expect_int<std::int32_t>("2147483648", nullopt);
    expect_int<std::int32_t>("-2147483648", INT32_MIN);
    expect_int<std::int32_t>("-2147483649", nullopt);
    expect_int<std::uint32_t>("4294967295", UINT32_MAX);
    expect_int<std::uint32_t>("4294967296", nullopt);
    expect_int<std::uint32_t>("-1", nullopt);
    expect_int<std::uint16_t>("65535", 65535);
    expect_int<std::uint16_t>("65536", nullopt);
    expect_int<std::uint8_t>("255", 255);
    expect_int<std::uint8_t>("256", nullopt);
    expect_int<std::int8_t>("-128", -128);
    expect_int<std::int8_t>("128", nullopt);
    expect_int<std::uint64_t>("18446744073709551615", UINT64_MAX);
    expect_int<std::uint64_t>("18446744073709551616", nullopt);
    expect_int<std::int64_t>("9223372036854775807", INT64_MAX);
    expect_int<std::int64_t>("9223372036854775808", nullopt);
    expect_int<std::int64_t>("-9223372036854775808", INT64_MIN);
    expect_int<std::int64_t>("-9223372036854775809", nullopt);
    // Close to 2^63, where a detour through double would round.
    expect_int<std::int64_t>("9223372036854775806", INT64_MAX - 1);
    expect_int<std::uint64_t>("18446744073709551614", UINT64_MAX - 1);
}

TEST(JsonRead, F32TakesAnyNumberAsTheNearestFloat) {
    // read_f32 accepts all three number kinds and rounds the exact decimal straight to float. 1e39
    // exceeds the float range and becomes infinity. 1e-50 becomes zero but keeps its sign. 1e-45
    // rounds to the smallest subnormal.
    const std::pair<const char*, float> cases[] = {
        {"1", 1.0f},
        {"-3", -3.0f},
        {"1.5e3", 1500.0f},
        {"0.1", 0.1f},
        {"-0", -0.0f},
        {"18446744073709551616", 18446744073709551616.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"1e39", std::numeric_limits<float>::infinity()},
        {"-1e400", -std::numeric_limits<float>::infinity()},
        {"1e-50", 0.0f},
        {"-1e-50", -0.0f},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        // Just above the midpoint between 1 and the next float: through a
        // double it would land on the midpoint and round down to 1.
        {"1.0000000596046448", std::nextafter(1.0f, 2.0f)},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto r = read_text_with(text, json::read_f32);
        ASSERT_TRUE(r);
        // Comparing bit patterns tells -0 from 0 and demands the exact float, not one that merely
        // compares equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(want));
    }
    for (const char* bad : {"null", "\"1\"", "true", "[1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_text_with(bad, json::read_f32));
    }
    // 2^53 + 1 has no double; the halfway tie rounds to even, giving 2^53.
    EXPECT_EQ(*read_text_with("9007199254740993", json::read_f64), 9007199254740992.0);
}

TEST(JsonRead, BoolTextAndChar) {
    EXPECT_EQ(*read_text_with("true", json::read_bool), true);
    EXPECT_EQ(*read_text_with("false", json::read_bool), false);
    // Only the JSON literals are booleans; 1, 0 and the string "true" are rejected.
    for (const char* bad : {"1", "0", "\"true\"", "null"}) EXPECT_FALSE(read_text_with(bad, json::read_bool)) << bad;

    EXPECT_EQ(*read_text_with(R"("a\u00e9")", json::read_text), "a\xc3\xa9");
    // The empty string is valid text.
    EXPECT_EQ(*read_text_with(R"("")", json::read_text), "");
    // Only strings that keep the text rules.
    for (std::string bad : {"1", "null", "[\"a\"]", "\"a\x01\"", R"("\ud800")", R"("x\udfff")"})
        EXPECT_FALSE(read_text_with(bad, json::read_text)) << bad;

    // Exactly one scalar value, escaped or raw, is accepted, including NUL. Empty strings, two
    // code points, lone surrogates, raw control characters and numbers are rejected.
    const std::pair<std::string, std::optional<char32_t>> chars[] = {
        {R"("a")", U'a'},
        {"\"\xc3\xa9\"", U'\u00e9'},
        {R"("\u20ac")", U'\u20ac'},
        {R"("\ud83d\ude00")", U'\U0001F600'},
        {R"("\u0000")", U'\0'},
        {R"("")", std::nullopt},
        {R"("ab")", std::nullopt},
        {"\"e\xcc\x81\"", std::nullopt},  // two scalars, one glyph
        {R"("\ud800")", std::nullopt},
        {"\"\x01\"", std::nullopt},
        {"97", std::nullopt},
    };
    for (const auto& [text, want] : chars) {
        SCOPED_TRACE(text);
        auto r = read_text_with(text, json::read_char);
        ASSERT_EQ(r.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(*r, *want);
        }
    }
}

TEST(JsonRead, BytesAndByteBuffers) {
    using json::Bytes;
    // read_bytes takes only an array of integers from 0 to 255. read_byte_buffer also takes a
    // string and returns its stored bytes, whether or not the string is strict.
    const std::tuple<std::string, std::optional<Bytes>, std::optional<Bytes>> cases[] = {
        // text, as bytes, as byte buffer
        {"[]", Bytes{}, Bytes{}},
        {"[0,1,255]", Bytes{0, 1, 255}, Bytes{0, 1, 255}},
        {"[256]", std::nullopt, std::nullopt},
        {"[-1]", std::nullopt, std::nullopt},
        {"[1.0]", std::nullopt, std::nullopt},
        {"[\"1\"]", std::nullopt, std::nullopt},
        {"[[1]]", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
        {R"("hi")", std::nullopt, Bytes{'h', 'i'}},
        {R"("")", std::nullopt, Bytes{}},
        {"\"\xc3\xa9\"", std::nullopt, Bytes{0xc3, 0xa9}},
        // the looser string of a byte buffer
        {"\"a\x01\tb\"", std::nullopt, Bytes{'a', 1, '\t', 'b'}},
        {R"("\ud800")", std::nullopt, Bytes{0xed, 0xa0, 0x80}},
        {R"("\u0000")", std::nullopt, Bytes{0}},
    };
    for (const auto& [text, bytes, buffer] : cases) {
        SCOPED_TRACE(text);
        auto b = read_text_with(text, json::read_bytes);
        ASSERT_EQ(b.has_value(), bytes.has_value());
        if (bytes) {
            EXPECT_EQ(*b, *bytes);
        }
        auto f = read_text_with(text, json::read_byte_buffer);
        ASSERT_EQ(f.has_value(), buffer.has_value());
        if (buffer) {
            EXPECT_EQ(*f, *buffer);
        }
    }
}

TEST(JsonRead, OptionalTupleListMapResult) {
    auto opt = [](const json::Value& v) { return json::read_optional(v, json::read_int<std::int32_t>); };
    // null yields a successful read of an empty optional. Any other value goes to the inner
    // reader, and its failure fails the whole read.
    EXPECT_EQ(*read_text_with("null", opt), std::nullopt);
    EXPECT_EQ(*read_text_with("7", opt), std::optional<std::int32_t>(7));
    EXPECT_FALSE(read_text_with("1.5", opt));

    // (text, optional text), as the Config request carries it.
    auto pair = [](const json::Value& v) {
        // The array must hold exactly as many elements as readers. Element i is read by reader i,
        // so an object with index-like keys is refused.
        return json::read_tuple(v, json::read_text,
                                [](const json::Value& e) { return json::read_optional(e, json::read_text); });
    };
    auto p = read_text_with(R"(["id",null])", pair);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<0>(*p), "id");
    EXPECT_EQ(std::get<1>(*p), std::nullopt);
    EXPECT_EQ(std::get<1>(*read_text_with(R"(["id","v"])", pair)), "v");
    for (const char* bad : {R"(["id"])", R"(["id",null,null])", R"([])", R"({"0":"id","1":null})", R"([1,null])",
                            R"(["id",1])"})
        EXPECT_FALSE(read_text_with(bad, pair)) << bad;

    auto list = [](const json::Value& v) { return json::read_list(v, json::read_byte_buffer); };
    // Each element is read by read_byte_buffer, so arrays and strings can be mixed in one list.
    auto l = read_text_with(R"([[104,105],"hi",[]])", list);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, (std::vector<json::Bytes>{{104, 105}, {104, 105}, {}}));
    EXPECT_FALSE(read_text_with(R"([[104],1])", list));
    EXPECT_FALSE(read_text_with(R"("hi")", list));

    auto map = [](const json::Value& v) { return json::read_map(v, json::read_text); };
    // With a repeated key the last value wins: "a" ends as "3".
    auto m = read_text_with(R"({"a":"1","b":"2","a":"3"})", map);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
    EXPECT_TRUE(read_text_with("{}", map)->empty());
    // Every value must pass the value reader, so a number or null fails the whole map; only an
    // object is accepted.
    for (const char* bad : {R"({"a":1})", R"({"a":null})", R"([["a","1"]])", "null"})
        EXPECT_FALSE(read_text_with(bad, map)) << bad;

    // The object must have exactly one member, named exactly "Ok" with a byte array or "Err" with
    // text.
    auto ok = read_text_with(R"({"Ok":[1,2]})", json::read_result);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, json::IpcResult(json::Bytes{1, 2}));
    auto err = read_text_with(R"({"Err":"gone"})", json::read_result);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, json::IpcResult(std::unexpect, "gone"));
    // Rejected: two members even when the name repeats, an empty object, a lowercase name, a
    // string as the Ok payload, a number as the Err payload, and an array form.
    for (const char* bad : {R"({"Ok":[1,2],"Err":"x"})", R"({})", R"("Ok")", R"({"ok":[1]})", R"({"Ok":"ab"})",
                            R"({"Err":1})", R"({"Ok":[1],"Ok":[2]})", R"(["Ok",[1]])"})
        EXPECT_FALSE(read_text_with(bad, json::read_result)) << bad;
}

}  // namespace
