// Key and button types: list order and their externally tagged JSON form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.h"
#include "keymo/input_key.h"

namespace keymo {
namespace {

std::optional<InputKey> read_key(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return std::nullopt;
    auto k = input_key_from_json(doc->root());
    if (!k) return std::nullopt;
    return *k;
}

std::optional<PointerButton> read_button(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return std::nullopt;
    auto b = pointer_button_from_json(doc->root());
    if (!b) return std::nullopt;
    return *b;
}

std::string written(const InputKey& k) {
    std::string out;
    json::Writer w(out);
    write_json(w, k);
    return out;
}

TEST(InputKey, PositionsFollowTheListOrder) {
    struct Pos {
        InputKey key;
        std::size_t position;
        const char* text;
    };
    const Pos cases[] = {
        {NamedKey::Alt, 0, R"("Alt")"},
        {NamedKey::F1, 9, R"("F1")"},
        {NamedKey::F10, 10, R"("F10")"},
        {NamedKey::F2, 13, R"("F2")"},
        {NamedKey::F9, 20, R"("F9")"},
        {NamedKey::Windows, 34, R"("Windows")"},
        {NamedKey::Numpad0, 35, R"("Numpad0")"},
        {NamedKey::Cancel, 45, R"("Cancel")"},
        {NamedKey::Separator, 62, R"("Separator")"},
        {NamedKey::Apps, 69, R"("Apps")"},
        {NamedKey::RightAlt, 79, R"("RightAlt")"},
        {Layout{U'a'}, 80, R"({"Layout":"a"})"},
        {Raw{36}, 81, R"({"Raw":36})"},
    };
    for (const Pos& c : cases) {
        EXPECT_EQ(position(c.key), c.position) << c.text;
        EXPECT_EQ(written(c.key), c.text);
    }
    for (std::size_t i = 0; i < NAMED_KEY_COUNT; ++i) {
        const auto k = static_cast<NamedKey>(i);
        EXPECT_EQ(named_key_from_name(name(k)), k);
    }
    EXPECT_EQ(name(PointerButton::Left), "Left");
    EXPECT_EQ(name(PointerButton::ScrollRight), "ScrollRight");
    EXPECT_EQ(static_cast<std::size_t>(PointerButton::ScrollRight), POINTER_BUTTON_COUNT - 1);
}

TEST(InputKey, ReaderTable) {
    struct Case {
        const char* text;
        std::optional<InputKey> expect;
    };
    const Case cases[] = {
        {R"("Alt")", NamedKey::Alt},
        {R"({"Alt":null})", NamedKey::Alt},
        {R"({"Raw":0})", Raw{0}},
        {R"({"Raw":65535})", Raw{65535}},
        {R"({"Layout":"\ud83d\ude00"})", Layout{U'\U0001F600'}},
        {R"({"Layout":"\""})", Layout{U'"'}},
        {"{\"Layout\":\"\xc3\xa9\"}", Layout{U'\u00e9'}},
        {R"("Layout")", std::nullopt},
        {R"("Raw")", std::nullopt},
        {R"("alt")", std::nullopt},
        {"3", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {R"(["Alt"])", std::nullopt},
        {R"({"Layout":"ab"})", std::nullopt},
        {R"({"Layout":""})", std::nullopt},
        {R"({"Layout":"\ud83d"})", std::nullopt},
        {R"({"Layout":97})", std::nullopt},
        {R"({"Raw":65536})", std::nullopt},
        {R"({"Raw":-1})", std::nullopt},
        {R"({"Raw":1.0})", std::nullopt},
        {R"({"Raw":"1"})", std::nullopt},
        {R"({"Alt":null,"Shift":null})", std::nullopt},
        {R"({"Alt":{}})", std::nullopt},
        {R"({"Alt":0})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"Nope":null})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_key(c.text), c.expect);
    }
}

TEST(PointerButton, ReaderTable) {
    struct Case {
        const char* text;
        std::optional<PointerButton> expect;
    };
    const Case cases[] = {
        {R"("Left")", PointerButton::Left},
        {R"({"Left":null})", PointerButton::Left},
        {R"("ScrollDown")", PointerButton::ScrollDown},
        {R"("left")", std::nullopt},
        {R"({"Left":0})", std::nullopt},
        {R"({"Left":null,"Right":null})", std::nullopt},
        {"0", std::nullopt},
        {"null", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_button(c.text), c.expect);
    }
}

TEST(InputKey, LayoutCharactersRoundTripEscaped) {
    const char32_t chars[] = {U'"', U'\\', U'\n', U'\x01', U'\x1f', U'/', U'\x7f', U'\u00e9', U'\U0010FFFF'};
    for (char32_t c : chars) {
        const std::string text = written(Layout{c});
        SCOPED_TRACE(text);
        EXPECT_EQ(read_key(text), InputKey(Layout{c}));
    }
    EXPECT_EQ(written(Layout{U'\n'}), R"({"Layout":"\n"})");
    EXPECT_EQ(written(Layout{U'\x1f'}), R"({"Layout":"\u001f"})");
}

}  // namespace
}  // namespace keymo
