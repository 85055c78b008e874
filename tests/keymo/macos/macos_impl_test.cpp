/*
 * Tests for the macOS backend covering the named-key code table, the US ANSI fallback table,
 * character lookup through the current input source's layout, event posting, and `Keymo::create`.
 * `char_to_keycode` builds one map per input-source identifier, caches it in
 * `Keymo::layout_cache`, and falls back to `US_ANSI_KEYCODES` when no usable map exists or the
 * character is missing from it. The input sources, keyboard flags and posted events live in
 * process-wide `sys` state. So `LayoutTest` and `PostTest` reset that state in `SetUp`, and in
 * `TearDown` they require the live object count to be back where it started.
 */
#include "macos/macos_impl.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

using namespace keymo;
using namespace keymo::macos;
using sys::InputSourceSetup;

// Short alias so the expectation tables below stay on a few lines.
constexpr std::uint16_t NONE = NO_KEYCODE;

// The list is in position order and must have exactly `NAMED_KEY_COUNT` entries, so adding a key
// without a row fails the size assertion. Aliases share codes: Command, Meta, Super and Windows
// all give 55, Alt and Option give 58, and Clear and NumLock both give 71.
TEST(KeymoTables, NamedKeyCodes) {
    const std::pair<const char*, std::uint16_t> expected[] = {
        {"Alt", 58}, {"Backspace", 51}, {"CapsLock", 57}, {"Command", 55}, {"Control", 59},
        {"Delete", 117}, {"DownArrow", 125}, {"End", 119}, {"Escape", 53}, {"F1", 122},
        {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F2", 120}, {"F3", 99}, {"F4", 118},
        {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F8", 100}, {"F9", 101}, {"Home", 115},
        {"LeftArrow", 123}, {"Meta", 55}, {"Option", 58}, {"PageDown", 121}, {"PageUp", 116},
        {"Return", 36}, {"RightArrow", 124}, {"Shift", 56}, {"Space", 49}, {"Super", 55},
        {"Tab", 48}, {"UpArrow", 126}, {"Windows", 55}, {"Numpad0", 82}, {"Numpad1", 83},
        {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86}, {"Numpad5", 87}, {"Numpad6", 88},
        {"Numpad7", 89}, {"Numpad8", 91}, {"Numpad9", 92}, {"Cancel", NONE}, {"Clear", 71},
        {"Pause", NONE}, {"Kana", NONE}, {"Hangul", NONE}, {"Junja", NONE}, {"Final", NONE},
        {"Hanja", NONE}, {"Kanji", NONE}, {"Convert", NONE}, {"Select", NONE}, {"Print", NONE},
        {"Execute", NONE}, {"Snapshot", 105}, {"Insert", NONE}, {"Help", 114}, {"Sleep", NONE},
        {"Separator", NONE}, {"VolumeUp", 72}, {"VolumeDown", 73}, {"Mute", 74},
        {"Scroll", NONE}, {"NumLock", 71}, {"RWin", 54}, {"Apps", NONE}, {"Multiply", 67},
        {"Add", 69}, {"Subtract", 78}, {"Decimal", 65}, {"Divide", 75}, {"Equals", 81},
        {"NumpadEnter", 76}, {"RightShift", 60}, {"RightControl", 62}, {"RightAlt", 61},
    };
    ASSERT_EQ(std::size(expected), NAMED_KEY_COUNT);
    Keymo k;
    for (auto [name, code] : expected) {
        auto key = named_key_from_name(name);
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(key_to_keycode(k, *key), code) << name;
    }
    // Raw codes pass through unchanged, even when the value equals `NO_KEYCODE`.
    EXPECT_EQ(key_to_keycode(k, Raw{NONE}), NONE);
    EXPECT_EQ(key_to_keycode(k, Raw{7}), 7);
}

// `US_ANSI_KEYCODES` is indexed by character minus 39, covering `'` (39) through `z` (122). For
// example, `a` is 97, so it reads index 58; `a` sits at position 21 of `chars`, and `codes[21]` is
// 0. Uppercase letters fall in the range but are not in `chars`, so they must be `NONE`.
TEST(KeymoTables, UsAnsiKeycodes) {
    const std::string chars = "',-./0123456789;=[\\]`abcdefghijklmnopqrstuvwxyz";
    const std::uint16_t codes[] = {39, 43, 27, 47, 44, 29, 18, 19, 20, 21, 23, 22, 26, 28, 25,
                                   41, 24, 33, 42, 30, 50, 0,  11, 8,  2,  14, 3,  5,  4,  34,
                                   38, 40, 37, 46, 45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,
                                   16, 6};
    ASSERT_EQ(chars.size(), 47u);
    ASSERT_EQ(std::size(codes), 47u);
    for (int ch = 39; ch <= 122; ++ch) {
        const auto pos = chars.find(static_cast<char>(ch));
        EXPECT_EQ(US_ANSI_KEYCODES[ch - 39], pos == std::string::npos ? NONE : codes[pos])
            << static_cast<char>(ch);
    }
}

// Each listed key code types one UTF-16 unit. A repeated code overwrites the earlier entry.
std::shared_ptr<sys::KeyLayout> layout_with(std::initializer_list<std::pair<std::uint16_t, char16_t>> keys) {
    auto l = std::make_shared<sys::KeyLayout>();
    for (auto [code, ch] : keys) l->keys[code] = std::u16string(1, ch);
    return l;
}

InputSourceSetup source(std::string id, std::shared_ptr<const sys::KeyLayout> layout) {
    InputSourceSetup s;
    s.id = std::move(id);
    s.layout = std::move(layout);
    return s;
}

// A source that reports no layout data, so the lookup moves on to the next source in the chain.
InputSourceSetup without_data() {
    InputSourceSetup s;
    s.layout_data = InputSourceSetup::Data::None;
    return s;
}

class LayoutTest : public testing::Test {
protected:
    void SetUp() override {
        // Start every test from the default input sources, which resolve to the US layout.
        sys::reset_input_sources_for_tests();
        live_before = sys::live_objects();
    }
    void TearDown() override {
        EXPECT_EQ(sys::live_objects(), live_before);
        sys::reset_input_sources_for_tests();
    }
    // Counts one log message per map built, using the prefix `char_to_keycode` logs when it
    // creates a keyboard map.
    std::size_t maps_built() const {
        std::size_t n = 0;
        for (const auto& m : log.messages(LOG_TARGET)) n += m.starts_with("Create keyboard map for ");
        return n;
    }
    long live_before = 0;
    vlog::Capture log;
    Keymo k;
};

TEST_F(LayoutTest, UsLayoutMapsWhatKeysTypeWithoutModifiers) {
    // Digits and `=` are answered from the US table alone, so no map is built yet.
    EXPECT_EQ(char_to_keycode(k, U'5'), 23);
    EXPECT_EQ(char_to_keycode(k, U'='), 24);
    EXPECT_EQ(maps_built(), 0u);  // these never consult the layout
    EXPECT_EQ(sys::kbd_type_queries(), 0u);

    // The first letter builds the US map once. Every later lookup in this test reuses it, which is
    // why `maps_built` stays at 1.
    EXPECT_EQ(char_to_keycode(k, U'a'), 0);
    EXPECT_EQ(log.messages(LOG_TARGET),
              std::vector<std::string>{"Create keyboard map for com.apple.keylayout.US"});
    EXPECT_EQ(char_to_keycode(k, U'A'), NONE);      // shifted: not in the map, no fallback
    EXPECT_EQ(char_to_keycode(k, U'\u20AC'), NONE);  // not on the layout, outside the table
    EXPECT_EQ(char_to_keycode(k, U'*'), 67);         // keypad only
    EXPECT_EQ(char_to_keycode(k, U'q'), 12);
    EXPECT_EQ(maps_built(), 1u);
    // The keyboard type is asked anew for every key code.
    EXPECT_EQ(sys::kbd_type_queries(), 128u);
}

// When two codes type the same character, the higher code is kept: `x` on 3 and on 90 gives 90. A
// character the layout lacks, such as `b`, still comes from the US table. The keyboard type set
// here must reach every translation.
TEST_F(LayoutTest, HighestKeyCodeWinsAndFallbackCoversGaps) {
    sys::set_kbd_type(7);
    sys::set_current_keyboard_input_source(source("dup", layout_with({{3, u'x'}, {90, u'x'}, {4, u'@'}})));
    EXPECT_EQ(char_to_keycode(k, U'x'), 90);
    EXPECT_EQ(char_to_keycode(k, U'@'), 4);
    EXPECT_EQ(char_to_keycode(k, U'b'), 11);  // missing on the layout: US table
    for (const auto& t : sys::translations()) EXPECT_EQ(t.keyboard_type, 7u);
}

TEST_F(LayoutTest, DeadKeyStateDoesNotLeakIntoTheNextKeyCode) {
    // Key 39 is a dead acute accent; after it, key 40 gives í instead of i.
    // (The US table would give 34 for i, so a map without i shows.)
    auto l = layout_with({{40, u'i'}, {0, u'a'}});
    l->dead_keys[39] = {1, u"\u00B4"};
    l->compose[{1, 40}] = u"\u00ED";
    sys::set_current_keyboard_input_source(source("com.example.dead", l));

    // The map is built with the dead-key state reset for each code. So key 40 gives a plain `i`,
    // key 39 gives nothing, and the composed `í` is not reachable.
    EXPECT_EQ(char_to_keycode(k, U'i'), 40);
    EXPECT_EQ(char_to_keycode(k, U'\u00ED'), NONE);
    // The dead key itself yields nothing: translated without dead keys it
    // would stand in the map under its plain accent.
    EXPECT_EQ(k.layout_cache.at("com.example.dead"), (KeyboardMap{{U'a', 0}, {U'i', 40}}));
    for (const auto& t : sys::translations()) EXPECT_EQ(t.dead_key_state, 0u) << t.key_code;
    // The stand-in composes for real: the dead state carries when kept.
    std::uint32_t state = 0;
    std::array<char16_t, 4> out{};
    std::size_t len = 0;
    sys::uc_key_translate(l.get(), 39, 3, 0, 40, 0x80000000u, &state, out, &len);
    EXPECT_EQ(len, 0u);
    sys::uc_key_translate(l.get(), 40, 3, 0, 40, 0x80000000u, &state, out, &len);
    EXPECT_EQ(std::u16string(out.data(), len), u"\u00ED");
}

// Only output that is exactly one valid character enters the map. Lone surrogates, a surrogate
// followed by a plain unit, and a valid character followed by a broken tail are all dropped, while
// a proper pair on key 5 maps U+1F600.
TEST_F(LayoutTest, OutputThatIsNotValidUtf16IsSkipped) {
    auto l = std::make_shared<sys::KeyLayout>();
    l->keys[1] = {char16_t(0xD83D)};                    // lone high surrogate
    l->keys[2] = {char16_t(0xDE00)};                    // lone low surrogate
    l->keys[3] = {char16_t(0xD83D), u'q'};              // high surrogate before a plain unit
    l->keys[4] = {u'w', char16_t(0xDC00)};              // valid first character, broken tail
    l->keys[5] = {char16_t(0xD83D), char16_t(0xDE00)};  // U+1F600
    sys::set_current_keyboard_input_source(source("com.example.surrogates", l));

    EXPECT_EQ(char_to_keycode(k, U'\U0001F600'), 5);
    EXPECT_EQ((k.layout_cache.at("com.example.surrogates")), (KeyboardMap{{U'\U0001F600', 5}}));
    EXPECT_EQ(char_to_keycode(k, U'q'), 12);  // US table, not key 3
    EXPECT_EQ(char_to_keycode(k, U'w'), 13);  // US table, not key 4
}

// Sources are tried in order: keyboard, keyboard layout, then ASCII-capable. The first one with
// layout data is used and its map is cached. A source that has data but no bytes, has no
// identifier, or fails identifier conversion does not fall through to the next source. Instead the
// lookup ends at the US table (12 for `q`) and nothing is cached.
TEST_F(LayoutTest, FallbackChainOfTheThreeSources) {
    const auto kb = source("kb", layout_with({{1, u'q'}}));
    const auto layout = source("layout", layout_with({{2, u'q'}}));
    const auto ascii = source("ascii", layout_with({{3, u'q'}}));
    InputSourceSetup no_bytes = kb;
    no_bytes.layout_data = InputSourceSetup::Data::NoBytes;
    InputSourceSetup no_id = kb;
    no_id.id.reset();
    InputSourceSetup bad_id = kb;
    bad_id.id_converts = false;

    struct Case {
        const char* name;
        std::optional<InputSourceSetup> kb, layout, ascii;
        std::uint16_t code;
        bool cached;
    };
    const Case cases[] = {
        {"keyboard source", kb, layout, ascii, 1, true},
        {"keyboard without data", without_data(), layout, ascii, 2, true},
        {"no keyboard source", std::nullopt, layout, ascii, 2, true},
        {"ascii-capable last", without_data(), without_data(), ascii, 3, true},
        {"none has data", without_data(), without_data(), without_data(), 12, false},
        {"no sources", std::nullopt, std::nullopt, std::nullopt, 12, false},
        {"data without bytes", no_bytes, layout, ascii, 12, false},
        {"no identifier", no_id, layout, ascii, 12, false},
        {"identifier conversion fails", bad_id, layout, ascii, 12, false},
    };
    for (const auto& c : cases) {
        // A fresh `Keymo` per case, so the cache size reflects only that case.
        Keymo fresh;
        sys::set_current_keyboard_input_source(c.kb);
        sys::set_current_keyboard_layout_input_source(c.layout);
        sys::set_current_ascii_capable_input_source(c.ascii);
        EXPECT_EQ(char_to_keycode(fresh, U'q'), c.code) << c.name;
        EXPECT_EQ(fresh.layout_cache.size(), c.cached ? 1u : 0u) << c.name;
    }
}

// The cache is keyed by identifier only. A new layout under the same identifier `one` keeps the
// old answer 5, and only a new identifier triggers a second build.
TEST_F(LayoutTest, MapsAreCachedPerIdentifierAndNeverRebuilt) {
    sys::set_current_keyboard_input_source(source("one", layout_with({{5, u'z'}})));
    EXPECT_EQ(char_to_keycode(k, U'z'), 5);
    sys::set_current_keyboard_input_source(source("one", layout_with({{9, u'z'}})));
    EXPECT_EQ(char_to_keycode(k, U'z'), 5);
    EXPECT_EQ(maps_built(), 1u);
    sys::set_current_keyboard_input_source(source("two", layout_with({{9, u'z'}})));
    EXPECT_EQ(char_to_keycode(k, U'z'), 9);
    EXPECT_EQ(maps_built(), 2u);
    EXPECT_EQ(k.layout_cache.size(), 2u);
}

// A 254-byte identifier is cached. One more byte makes the lookup fall back to the US table (6 for
// `z`) with an empty cache.
TEST_F(LayoutTest, IdentifierFitsIn254Bytes) {
    const std::string fits(254, 'x');
    sys::set_current_keyboard_input_source(source(fits, layout_with({{5, u'z'}})));
    EXPECT_EQ(char_to_keycode(k, U'z'), 5);
    EXPECT_TRUE(k.layout_cache.contains(fits));

    Keymo other;
    sys::set_current_keyboard_input_source(source(fits + "y", layout_with({{5, u'z'}})));
    EXPECT_EQ(char_to_keycode(other, U'z'), 6);  // US fallback
    EXPECT_TRUE(other.layout_cache.empty());
}

class PostTest : public testing::Test {
protected:
    void SetUp() override {
        // Clear events posted by earlier tests, so `posted_events().back()` and the size checks
        // see only this test's events.
        sys::clear_posted_events();
        live_before = sys::live_objects();
    }
    void TearDown() override { EXPECT_EQ(sys::live_objects(), live_before); }
    long live_before = 0;
};

// With the current keyboard flags set to `own`, key 103 gets `own` when given no flags, while key
// 104 gets 0. Given flags replace the current ones unless `keep` is set, in which case `own` is
// used regardless. Every posted event goes to the HID tap and carries `INJECTED_EVENT_MARKER` in
// its user-data field.
TEST_F(PostTest, FlagRulesAndTheMarker) {
    const sys::EventFlags own = sys::event_flags::Shift | sys::event_flags::NumericPad;
    struct Case {
        std::uint16_t code;
        sys::EventFlags flags;
        bool keep;
        sys::EventFlags result;
    };
    const Case cases[] = {
        {103, 0, false, own},  // F11 keeps its own flags when given none
        {103, sys::event_flags::Command, false, sys::event_flags::Command},
        {103, sys::event_flags::Command, true, own},
        {104, 0, false, 0},
        {104, sys::event_flags::Control, false, sys::event_flags::Control},
        {104, 0, true, own},
        {0, sys::event_flags::Option, true, own},
    };
    sys::set_keyboard_flags(own);
    for (const auto& c : cases) {
        post_event(c.flags, c.keep, sys::event_create_keyboard(nullptr, c.code, true), c.code);
        const auto posted = sys::posted_events();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back().location, sys::TapLocation::Hid);
        EXPECT_EQ(posted.back().posted.flags, c.result) << c.code << " " << c.flags << " " << c.keep;
        EXPECT_EQ(posted.back().posted.field(sys::EventField::SourceUserData), INJECTED_EVENT_MARKER);
    }
    sys::set_keyboard_flags(0);
    EXPECT_EQ(sys::posted_events().size(), std::size(cases));

    // A key without a code is never posted; the event is still released.
    post_event(0, false, sys::event_create_keyboard(nullptr, NONE, false), NONE);
    EXPECT_EQ(sys::posted_events().size(), std::size(cases));
}

// Seconds become whole milliseconds, rounded down (0.0009 gives 0) and capped at 4294967295 for
// huge or infinite values. A missing, zero, negative or NaN interval gives 500 and is not logged;
// every other value is logged. Each created `Keymo` has a combined-session event source,
// `click_count` 1 and `keep_flags` off.
TEST(KeymoCreate, DoubleClickIntervalAndSource) {
    struct Case {
        std::optional<double> seconds;
        std::uint32_t ms;
        bool logged;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {std::nullopt, 500, false}, {0.0, 500, false},   {-1.0, 500, false},
        {nan, 500, false},          {0.25, 250, true},   {0.0009, 0, true},
        {1e12, 4294967295u, true},  {std::numeric_limits<double>::infinity(), 4294967295u, true},
    };
    for (const auto& c : cases) {
        sys::set_double_click_interval(c.seconds);
        vlog::Capture log;
        Keymo k = Keymo::create();
        EXPECT_EQ(k.double_click_interval_ms, c.ms);
        EXPECT_EQ(log.contains("double click interval: " + std::to_string(c.ms) + "ms"), c.logged);
        EXPECT_TRUE(k.event_source);
        EXPECT_EQ(k.event_source->state(), sys::EventSourceState::CombinedSession);
        EXPECT_EQ(k.click_count, 1u);
        EXPECT_FALSE(k.keep_flags);
    }
    // A failed event-source creation still yields a `Keymo`, only without a source.
    sys::ScopedCreationFailure fail(sys::Creation::EventSource);
    EXPECT_FALSE(Keymo::create().event_source);
    sys::reset_input_sources_for_tests();
}

}  // namespace
