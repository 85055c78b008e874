// The writer: exact texts, and float texts that read back to the same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/json.h"

namespace {

// Builds a Writer over a fresh string, runs the callback against it and returns whatever the
// writer appended, so each check compares one complete output text.
std::string text_of(auto&& write) {
    std::string out;
    json::Writer w(out);
    write(w);
    return out;
}

TEST(JsonWrite, StringsGetExactlyTheStandardEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"line\nfeed", R"("line\nfeed")"},
        {"\x1f", R"("\u001f")"},
        {std::string("\x00\x01\x0b\x1a", 4), R"("\u0000\u0001\u000b\u001a")"},
        {"\b\f\r\t", R"("\b\f\r\t")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80\""},
        {"", R"("")"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(out);
        EXPECT_EQ(text_of([&](json::Writer& w) { w.string(in); }), out);
    }
    // character() takes one code point and writes it as a one-character JSON string, UTF-8
    // encoded: U+00E9 becomes the two bytes C3 A9, while newline still gets its short escape.
    EXPECT_EQ(text_of([](json::Writer& w) { w.character(U'\u00e9'); }), "\"\xc3\xa9\"");
    EXPECT_EQ(text_of([](json::Writer& w) { w.character(U'\n'); }), R"("\n")");
}

TEST(JsonWrite, CompactStructureWithCommasInTheRightPlaces) {
    // The output shows a comma only between siblings of the same container. Each nested container
    // starts its own count, and no comma falls between a key and its value.
    std::string text = text_of([](json::Writer& w) {
        w.begin_object();
        w.key("a").begin_array().integer(1).begin_object().key("b").null().end_object().begin_array().end_array();
        w.end_array();
        w.key("c").boolean(true);
        w.key("e\"").begin_object().end_object();
        w.end_object();
    });
    EXPECT_EQ(text, R"({"a":[1,{"b":null},[]],"c":true,"e\"":{}})");

    // tag opens an object and writes the "t" member, so the caller only has to close it.
    EXPECT_EQ(text_of([](json::Writer& w) {
                  w.tag("Close").end_object();
              }),
              R"({"t":"Close"})");
    EXPECT_EQ(text_of([](json::Writer& w) {
                  // content() writes the "c" key. An empty optional writes null without calling
                  // the value callback.
                  w.tag("NatType").content().optional(std::optional<int>(), [](json::Writer& x, int v) { x.integer(v); });
                  w.end_object();
              }),
              R"({"t":"NatType","c":null})");
    EXPECT_EQ(text_of([](json::Writer& w) {
                  // Each result becomes a one-key object: "Ok" with the byte array, or "Err" with
                  // the message string.
                  w.begin_array().result(json::IpcResult(json::Bytes{1, 2})).result(
                      json::IpcResult(std::unexpect, "no"));
                  w.end_array();
              }),
              R"([{"Ok":[1,2]},{"Err":"no"}])");
}

TEST(JsonWrite, IntegersAndBytes) {
    EXPECT_EQ(text_of([](json::Writer& w) {
                  w.begin_array()
                      .integer(std::numeric_limits<std::uint64_t>::max())
                      .integer(std::numeric_limits<std::int64_t>::min())
                      .integer(std::int32_t{-5})
                      .integer(std::uint16_t{65535})
                      .integer(0)
                      .end_array();
              }),
              "[18446744073709551615,-9223372036854775808,-5,65535,0]");
    EXPECT_EQ(text_of([](json::Writer& w) { w.bytes(json::Bytes{}); }), "[]");
    EXPECT_EQ(text_of([](json::Writer& w) { w.bytes(json::Bytes{0, 9, 10, 99, 100, 255}); }),
              "[0,9,10,99,100,255]");
}

// The fewest digits that read back are kept (0.1f gives 0.1, not its exact expansion). Whole
// values keep ".0", as 16777216 does. Exponent form drops the ".0", the plus sign and leading
// exponent zeros, as in 1e20 and 1e-7. Infinities and NaN become null, since JSON has no text for
// them.
TEST(JsonWrite, FloatTexts) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},
        {1.5f, "1.5"},
        {-2.0f, "-2.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {1e20f, "1e20"},
        {1.5e20f, "1.5e20"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {123456.7f, "123456.7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [v, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::f32_text(v), text);
    }
    // The writer's f64 follows the same rules for doubles, e.g. 1e300 rather than a long digit
    // run.
    EXPECT_EQ(text_of([](json::Writer& w) { w.f64(0.1); }), "0.1");
    EXPECT_EQ(text_of([](json::Writer& w) { w.f64(1e300); }), "1e300");
    EXPECT_EQ(text_of([](json::Writer& w) { w.f64(2.0); }), "2.0");
}

bool reads_back(float v) {
    // Goes through the library's own parser and f32 reader, then compares bit patterns rather than
    // values, so 0.0 against -0.0 would count as a failure. A failed parse or read also returns
    // false.
    std::string t = json::f32_text(v);
    auto doc = json::parse(t);
    if (!doc) return false;
    auto r = json::read_f32(doc->root());
    return r && std::bit_cast<std::uint32_t>(*r) == std::bit_cast<std::uint32_t>(v);
}

TEST(JsonWrite, EveryFiniteFloatReadsBackToTheSameBits) {
    // The fixed seed 7 makes any failing pattern repeat on every run. Infinities and NaNs are
    // skipped below because they write as null.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        float v = std::bit_cast<float>(bits(rng));
        if (!std::isfinite(v)) continue;
        ASSERT_TRUE(reads_back(v)) << json::f32_text(v);
    }
    // Every power of two, and the neighbours of the layout boundaries.
    for (int e = -149; e <= 127; ++e) ASSERT_TRUE(reads_back(std::ldexp(1.0f, e))) << e;
    for (float b : {1e13f, 1e14f, 1e-5f, 1e-6f, 1e-7f}) {
        // Checks one step toward zero and one step upward from each boundary value.
        ASSERT_TRUE(reads_back(std::nextafter(b, 0.0f)));
        ASSERT_TRUE(reads_back(std::nextafter(b, 1e30f)));
    }
}

}  // namespace
