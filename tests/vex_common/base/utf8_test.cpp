#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    std::string bytes;
    bool valid;
};

TEST(Utf8, ValidatesStrictly) {
    const Utf8Case cases[] = {
        {"", true},
        {"plain ascii text", true},
        {"\xC3\xA9", true},                    // é
        {"\xE2\x82\xAC", true},                // €
        {"\xF0\x9F\x98\x80", true},            // emoji
        {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
        {"\xC0\xAF", false},                   // overlong "/"
        {"\xE0\x80\xAF", false},               // overlong
        {"\xED\xA0\x80", false},               // surrogate U+D800
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xC3", false},                       // truncated
        {"abcdefgh\xFF", false},               // invalid after the ASCII fast path
        {"\x80", false},                       // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(vex::utf8::is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
    EXPECT_EQ(vex::utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(vex::utf8::lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_EQ(vex::utf8::lossy("ok"), "ok");
}

TEST(Utf8, CountsScalarValues) {
    EXPECT_EQ(vex::utf8::count_chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    std::string s;
    vex::utf8::append(s, U'\u00e9');
    vex::utf8::append(s, U'\U0001F600');
    EXPECT_EQ(s, "\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
