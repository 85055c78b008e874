// The parser: what it accepts, what it rejects, and the tree it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"

namespace {

using json::Kind;

// One input and whether parse must succeed on it.
struct TextCase {
    std::string text;
    bool accepted;
};

TEST(JsonParse, AcceptsAndRejectsTexts) {
    // Only space, tab, CR and LF count as whitespace; form feed and a UTF-8 no-break space are
    // rejected. Exactly one value may appear. Numbers follow the strict grammar: no plus sign, no
    // leading zero, digits required on both sides of the point and after an exponent sign. An
    // out-of-range exponent is still accepted.
    const TextCase cases[] = {
        // whitespace and trailing bytes
        {" \t\r\n{\"a\" : [ 1 , 2 ] }\n ", true},
        {"{}x", false},
        {"[] []", false},
        {"{}\f", false},
        {"", false},
        {"   ", false},
        {"\xc2\xa0[]", false},
        // literals
        {"true", true},
        {"nul", false},
        {"True", false},
        {"[true,false,null]", true},
        {"[1,]", false},
        {"[,1]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{'a':1}", false},
        {"{1:1}", false},
        {"[1 2]", false},
        {"[", false},
        {"{\"a\":", false},
        // numbers
        {"0", true},
        {"-0", true},
        {"-0.0e-0", true},
        {"1E+2", true},
        {"+1", false},
        {"01", false},
        {"-01", false},
        {".5", false},
        {"1.", false},
        {"1.e3", false},
        {"1e", false},
        {"1e+", false},
        {"-", false},
        {"0x10", false},
        {"NaN", false},
        {"Infinity", false},
        {"1e999999999999", true},
        // strings
        {R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00")", true},
        {R"("\x")", false},
        {R"("\u12")", false},
        {R"("\u12g4")", false},
        {R"("\U0041")", false},
        {"\"\\", false},
        {"\"abc", false},
        {"\"\xff\"", false},            // not UTF-8
        {"\"\xc0\xaf\"", false},        // overlong
        {"\"\xed\xa0\x80\"", false},    // surrogate as raw bytes
        {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
        {"\"\xe2\x82\"", false},        // cut short
        {"\"\xf0\x9f\x98\x80\"", true},
        // raw control characters and lone surrogates are held (see strict)
        {"\"a\x01\"", true},
        {R"("\ud800")", true},
        // but never in member names
        {"{\"a\x01\":1}", false},
        {R"({"\udc00":1})", false},
        {R"({"\u0041":1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only success or failure is checked here; the resulting trees are checked in the tests
        // below.
        EXPECT_EQ(json::parse(c.text).has_value(), c.accepted);
    }
}

// Wraps 1 in depth containers. For example, nest(2, true) gives {"a":{"a":1}} and nest(2, false)
// gives [[1]].
std::string nest(int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
}

TEST(JsonParse, NestingLimitCountsTheOutermostAsLevelOne) {
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        EXPECT_TRUE(json::parse(nest(126, objects)));
        EXPECT_TRUE(json::parse(nest(127, objects)));
        // 127 nested levels pass and 128 fail, so 127 is the deepest allowed, counting the
        // outermost container as level 1.
        EXPECT_FALSE(json::parse(nest(128, objects)));
    }
    // Reached through a skipped member of an envelope: level 1 is the
    // envelope itself.
    std::string inner = nest(126, false);
    // Envelope plus 126 inner levels makes 127 in total.
    std::string ok = "{\"t\":\"Close\",\"x\":" + inner + "}";
    // The extra bracket makes 128 levels, one past the limit, even inside a member the reader
    // skips.
    std::string deep = "{\"t\":\"Close\",\"x\":[" + inner + "]}";
    EXPECT_TRUE(json::parse(ok));
    EXPECT_FALSE(json::parse(deep));
    // Far deeper than any stack would take: rejected, not crashed.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
    // Depth is released on close: many siblings at the limit are fine.
    std::string wide = "[" + nest(126, false) + "," + nest(126, true) + "]";
    // Each child reaches 127 levels counting the outer array. The second child passes only if
    // closing the first released its depth.
    EXPECT_TRUE(json::parse(wide));
}

struct NumberCase {
    const char* text;
    Kind kind;
};

// Kind follows the value. An integer that fits uint64 and has no minus sign is Unsigned; a
// negative integer that fits int64 is Signed. Anything else is Float, including -0, any fraction
// or exponent, and integers beyond either range.
TEST(JsonParse, NumbersKeepTheirKindAndExactValue) {
    const NumberCase cases[] = {
        {"0", Kind::Unsigned},
        {"18446744073709551615", Kind::Unsigned},
        {"18446744073709551616", Kind::Float},
        {"-1", Kind::Signed},
        {"-9223372036854775808", Kind::Signed},
        {"-9223372036854775809", Kind::Float},
        {"-0", Kind::Float},
        {"1.0", Kind::Float},
        {"1e0", Kind::Float},
        {"1E400", Kind::Float},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->root().kind(), c.kind);
        // The source spelling is kept verbatim whatever kind was chosen.
        EXPECT_EQ(doc->root().number_text(), c.text);
    }
    EXPECT_EQ(json::parse("18446744073709551615")->root().as_unsigned(), UINT64_MAX);
    EXPECT_EQ(json::parse("-9223372036854775808")->root().as_signed(), INT64_MIN);
    auto neg_zero = json::parse("-0");
    EXPECT_TRUE(std::signbit(neg_zero->root().as_double()));
    // Overflow yields infinity with the right sign rather than a failure; underflow to zero is
    // handled likewise below.
    EXPECT_EQ(json::parse("1E400")->root().as_double(), HUGE_VAL);
    EXPECT_EQ(json::parse("-1e400")->root().as_double(), -HUGE_VAL);
    EXPECT_EQ(json::parse("1e-400")->root().as_double(), 0.0);
    // The value lies far below the smallest subnormal double. Despite the long fraction it must
    // round to 0 rather than fail.
    EXPECT_EQ(json::parse("0.00000000000000000000000000000000000000000000000000000000000000"
                          "0000000000000000000000000000000000000000000000000000000000000000"
                          "0000000000000000000000000000000000000000000000000000000000000000"
                          "0000000000000000000000000000000000000000000000000000000000000000"
                          "0000000000000000000000000000000000000000000000000000000000000000"
                          "00000000000000000000000000000000000000000000000001")
                  ->root()
                  .as_double(),
              0.0);
}

// Source text, the bytes expected after unescaping, and whether the string keeps the text rules.
struct StringCase {
    std::string text;
    std::string bytes;
    bool strict;
};

TEST(JsonParse, StringsUnescapeAndMarkWhatBreaksTheTextRules) {
    const StringCase cases[] = {
        {R"("plain")", "plain", true},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", true},
        {R"("\u0000")", std::string(1, '\0'), true},
        {R"("\u00E9\u20ac")", "\xc3\xa9\xe2\x82\xac", true},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", true},
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80", true},
        // lone surrogates: their 3-byte pattern, not strict
        {R"("\ud800")", "\xed\xa0\x80", false},
        {R"("\udc00x")", "\xed\xb0\x80x", false},
        {R"("\ud800\u0041")", "\xed\xa0\x80"
                              "A",
         false},
        {R"("\ud800\ud800")", "\xed\xa0\x80\xed\xa0\x80", false},
        {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd", false},
        // raw control characters kept as they are
        {"\"a\tb\"", "a\tb", false},
        {"\"\\n\x1f\"", "\n\x1f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->root().string(), c.bytes);
        EXPECT_EQ(doc->root().strict(), c.strict);
    }
}

TEST(JsonParse, ContainersKeepOrderDuplicatesAndStrictness) {
    std::string text = R"({"b":1,"a":[true,null,"x"],"b":{"c":"\u0001"},"d":"\ud800"})";
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    const json::Value& root = doc->root();
    ASSERT_EQ(root.size(), 4u);
    auto m = root.members();
    // Members stay in source order and both "b" entries are kept.
    EXPECT_EQ(m[0].name, "b");
    EXPECT_EQ(m[1].name, "a");
    EXPECT_EQ(m[2].name, "b");
    EXPECT_EQ(m[3].name, "d");
    // find returns the first member with a matching name, not the last.
    EXPECT_EQ(root.find("b"), &m[0].value);
    EXPECT_EQ(root.find("z"), nullptr);
    ASSERT_EQ(m[1].value.size(), 3u);
    EXPECT_TRUE(m[1].value.elements()[0].as_bool());
    EXPECT_TRUE(m[1].value.elements()[1].is_null());
    // An escaped control character is fine; a lone surrogate anywhere
    // inside makes the container not strict.
    EXPECT_TRUE(m[1].value.strict());
    EXPECT_TRUE(m[2].value.strict());
    EXPECT_FALSE(root.strict());
    // A raw control character three levels down still clears strict on the outermost array.
    EXPECT_FALSE(json::parse("[[[\"\x02\"]],1]")->root().strict());
    EXPECT_TRUE(json::parse("[[[\"\\u0002\"]],{}]")->root().strict());
}

TEST(JsonParse, DocumentOutlivesMovesAndBigInputs) {
    // Escaped strings live in the document, plain ones in the text.
    std::string text = R"(["esc\naped", "plain", {"k\u0041": [1,2,3]}])";
    // A default-constructed Document is a valid target for a moved-in parse result.
    json::Document moved;
    {
        auto doc = json::parse(text);
        ASSERT_TRUE(doc);
        moved = std::move(*doc);
    }
    // The source document object is gone here. text is still alive, so both the document-held and
    // the text-held strings must read correctly.
    const auto e = moved.root().elements();
    EXPECT_EQ(e[0].string(), "esc\naped");
    EXPECT_EQ(e[1].string(), "plain");
    // The escaped name decodes to "kA" and is held by the document, like escaped values.
    EXPECT_EQ(e[2].members()[0].name, "kA");
    EXPECT_EQ(e[2].members()[0].value.elements()[2].as_unsigned(), 3u);

    // A 64 KiB byte array and many small containers.
    std::string big = "[";
    // 65536 numbers cycling through 0 to 255. The last index, 65535, gives 65535 % 256 = 255.
    for (int i = 0; i < 65536; ++i) big += (i ? "," : "") + std::to_string(i % 256);
    big += "]";
    auto doc = json::parse(big);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->root().size(), 65536u);
    EXPECT_EQ(doc->root().elements()[65535].as_unsigned(), 255u);
    std::string many = "[";
    // 20000 small objects, each with an escaped string, so the document holds that many unescaped
    // copies.
    for (int i = 0; i < 20000; ++i) many += (i ? ",{\"a\":[\"x\\ty\"]}" : "{\"a\":[\"x\\ty\"]}");
    many += "]";
    auto doc2 = json::parse(many);
    ASSERT_TRUE(doc2);
    EXPECT_EQ(doc2->root().elements()[19999].members()[0].value.elements()[0].string(), "x\ty");
}

TEST(JsonParse, FailedParseLeavesNothingForTheNext) {
    // The parser keeps per-thread scratch; a failure half-way must not leak
    // into the next document.
    EXPECT_FALSE(json::parse(R"([1,[2,{"a":[3,"x)"));
    // The next parse must produce exactly the one element it contains.
    auto doc = json::parse("[4]");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->root().size(), 1u);
    EXPECT_EQ(doc->root().elements()[0].as_unsigned(), 4u);
}

}  // namespace
