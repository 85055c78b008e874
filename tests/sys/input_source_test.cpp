#include "sys/input_source.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(KeyTranslate, OnlyTheDisplayActionIsModelled) {
    const auto layout = sys::KeyLayout::us_ansi();
    struct Case {
        std::uint16_t action;
        std::int32_t status;
        std::u16string text;
    };
    // Down, up and auto-key are not modelled: a caller asking for them gets
    // an error and no text rather than the display answer.
    const Case cases[] = {
        {0, sys::KEY_TRANSLATE_PARAM_ERROR, u""},
        {1, sys::KEY_TRANSLATE_PARAM_ERROR, u""},
        {2, sys::KEY_TRANSLATE_PARAM_ERROR, u""},
        {sys::KEY_ACTION_DISPLAY, 0, u"a"},
        {4, sys::KEY_TRANSLATE_PARAM_ERROR, u""},
    };
    for (const auto& c : cases) {
        std::uint32_t state = 0;
        std::array<char16_t, 4> out{};
        std::size_t length = 99;
        EXPECT_EQ(sys::uc_key_translate(layout.get(), 0, c.action, 0, 40, 0x80000000u, &state, out, &length),
                  c.status)
            << c.action;
        EXPECT_EQ(std::u16string(out.data(), length), c.text) << c.action;
        EXPECT_EQ(state, 0u) << c.action;
    }
    sys::reset_input_sources_for_tests();
}

}  // namespace
