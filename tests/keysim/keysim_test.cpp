/*
 * Tests for keysim covering how simulated keys map to Mac key codes, which flags a key-up keeps,
 * and how `build_cg_event` turns each `SimEvent` variant into a `sys` event using the caller's
 * event source. `build_cg_event` takes a source reference. The `BuildTest` fixture hands it a
 * second reference and checks that only the fixture's own reference remains afterwards, on success
 * and on failure alike. The fixture also fixes the pointer location and keyboard flags, which the
 * built events pick up, and checks in `TearDown` that no `sys` object leaked.
 */
#include "keysim/keysim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace keysim;
using sys::EventField;
using sys::EventType;
namespace flag = sys::event_flags;

// Turns a table position into a `SimKey` through the `PhysicalKey` enumeration, so rows can be
// walked by index.
SimKey at(std::size_t position) { return static_cast<PhysicalKey>(position); }

// The rows walk positions 0 up to `PHYSICAL_KEY_COUNT` in order, and the final count check proves
// every key is covered. `KeyCode{0x10024}` gives 36, while a `RawKeyCode` gets no code here even
// though `build_cg_event` accepts `RawKeyCode{4, …}`.
TEST(KeysimKeyCodes, RowsOfThePhysicalKeyTable) {
    // Every key, row by row; -1: no code.
    const std::vector<std::vector<int>> rows = {
        {58, 61, 51, 57, 59, 62, 117, 125, 119, 53},                 // 0-9
        {122, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90},    // 10-21
        {-1, -1, -1, -1},                                            // 22-25
        {120, 99, 118, 96, 97, 98, 100, 101},                        // 26-33
        {115, 123, 55, 54, 121, 116, 36, 124, 56, 60, 49, 48, 126},  // 34-46
        {-1, -1, -1},                                                // 47-49
        {71, 50},                                                    // 50-51
        {18, 19, 20, 21, 23, 22, 26, 28, 25, 29},                    // 52-61
        {27, 24},                                                    // 62-63
        {12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30},            // 64-75
        {0, 1, 2, 3, 5, 4, 38, 40, 37, 41, 39, 42},                  // 76-87
        {10, 94, 93, -1},                                            // 88-91
        {6, 7, 8, 9, 11, 45, 46, 43, 47, 44},                        // 92-101
        {114},                                                       // 102
        {76, 78, 69, 67, 75, 65, 81, 95},                            // 103-110
        {82, 83, 84, 85, 86, 87, 88, 89, 91, 92},                    // 111-120
        {72, 73, 74, 104, 102},                                      // 121-125
        {-1, -1, -1},                                                // 126-128
        {63, 110},                                                   // 129-130
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},    // 131-144
    };
    std::size_t position = 0;
    for (const auto& row : rows) {
        for (int code : row) {
            auto got = key_to_mac_code(at(position));
            EXPECT_EQ(got ? int(*got) : -1, code) << "position " << position;
            ++position;
        }
    }
    EXPECT_EQ(position, PHYSICAL_KEY_COUNT);
    EXPECT_EQ(key_to_mac_code(KeyCode{0x10024}), 36);
    EXPECT_EQ(key_to_mac_code(RawKeyCode{4, 36}), std::nullopt);
}

// Each key-up is created with every flag bit set, then masked. Most codes listed first keep
// 0x7F0100, code 114 keeps 0x3F0100, codes 123 and 126 keep 0x5F0100, and the rest keep all bits.
TEST(KeysimReleaseMask, FunctionNavigationHelpAndArrowKeys) {
    const sys::EventFlags all = 0xFFFFFFFF;
    struct Case {
        std::uint16_t code;
        sys::EventFlags kept;
    };
    const Case cases[] = {
        {64, 0x7F0100},  {71, 0x7F0100},  {96, 0x7F0100},  {101, 0x7F0100}, {105, 0x7F0100},
        {107, 0x7F0100}, {115, 0x7F0100}, {122, 0x7F0100}, {129, 0x7F0100}, {131, 0x7F0100},
        {144, 0x7F0100}, {145, 0x7F0100}, {114, 0x3F0100}, {123, 0x5F0100}, {126, 0x5F0100},
        {90, all},       {102, all},      {104, all},      {108, all},      {127, all},
        {132, all},      {36, all},
    };
    for (auto c : cases) {
        // Flags are set before each creation because the new event takes the current keyboard
        // flags.
        sys::set_keyboard_flags(all);
        auto e = mask_release_flags(sys::event_create_keyboard(nullptr, c.code, false), c.code);
        EXPECT_EQ(e->flags(), c.kept) << "code " << c.code;
    }
}

class BuildTest : public testing::Test {
protected:
    void SetUp() override {
        // Button events land at this pointer location. The flag set includes NumericPad and
        // SecondaryFn so the key-up masking shows in the results.
        sys::set_pointer_location({640, 400});
        sys::set_keyboard_flags(flag::Option | flag::Command | flag::NumericPad | flag::SecondaryFn |
                                flag::NonCoalesced);
        source = sys::event_source_create(sys::EventSourceState::CombinedSession);
        ASSERT_TRUE(source);
    }
    void TearDown() override {
        sys::set_keyboard_flags(0);
        source.reset();
        EXPECT_EQ(sys::live_objects(), live_before);
    }
    // Builds from a second reference to `source` and checks the call released it.
    std::expected<sys::Ref<sys::Event>, SimulateError> build(const SimEvent& e) {
        auto result = build_cg_event(e, source);
        EXPECT_EQ(source->retain_count(), 1);
        return result;
    }
    long live_before = sys::live_objects();
    sys::Ref<sys::EventSource> source;
};

// The raw key-up for 123 drops NumericPad and SecondaryFn. The key-down keeps them, and the Return
// key-up (code 36) keeps SecondaryFn, matching the release-mask table.
TEST_F(BuildTest, KeyEvents) {
    auto up = build(KeyUp{RawKeyCode{4, 123}});
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)->type(), EventType::KeyUp);
    EXPECT_EQ((*up)->integer_field(EventField::KeyboardKeycode), 123);
    EXPECT_EQ((*up)->flags(), flag::Option | flag::Command | flag::NonCoalesced);

    auto down = build(KeyDown{RawKeyCode{4, 123}});  // never masked
    EXPECT_EQ((*down)->type(), EventType::KeyDown);
    EXPECT_EQ((*down)->flags() & flag::NumericPad, flag::NumericPad);

    auto ret = build(KeyUp{PhysicalKey::Return});
    EXPECT_EQ((*ret)->flags() & flag::SecondaryFn, flag::SecondaryFn);

    auto code = build(KeyDown{KeyCode{0x10024}});
    EXPECT_EQ((*code)->integer_field(EventField::KeyboardKeycode), 36);
}

// Button events use the current pointer location, while moves use their own coordinates even when
// negative or large. Left and right both report button number 0.
TEST_F(BuildTest, PointerEvents) {
    struct Case {
        SimEvent event;
        EventType type;
        sys::Point at;
    };
    const Case cases[] = {
        {ButtonDown{SimButton::Left}, EventType::LeftMouseDown, {640, 400}},
        {ButtonDown{SimButton::Right}, EventType::RightMouseDown, {640, 400}},
        {ButtonUp{SimButton::Left}, EventType::LeftMouseUp, {640, 400}},
        {ButtonUp{SimButton::Right}, EventType::RightMouseUp, {640, 400}},
        {MouseMove{-10.5, 2000}, EventType::MouseMoved, {-10.5, 2000}},
    };
    for (const auto& c : cases) {
        auto e = build(c.event);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)->type(), c.type);
        EXPECT_EQ((*e)->location(), c.at);
        EXPECT_EQ((*e)->integer_field(EventField::MouseButtonNumber), 0);
        EXPECT_EQ((*e)->integer_field(EventField::SourceStateId), 0);  // the caller's source
    }

    // The second component goes to delta 1 and the first to delta 2. The full `int32` range is
    // accepted; one past either end is refused below.
    auto scroll = build(Scroll{3, -5});
    ASSERT_TRUE(scroll);
    EXPECT_EQ((*scroll)->type(), EventType::ScrollWheel);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelDelta1), -5);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelDelta2), 3);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelIsContinuous), 1);
    EXPECT_TRUE(build(Scroll{2147483647, -2147483648LL}));
}

// Unmappable keys, unsupported buttons, out-of-range scrolls and each forced creation failure all
// return the same error. `build` still checks that the source reference was released in every one
// of these cases.
TEST_F(BuildTest, EveryFailureIsTheOneErrorAndReleasesTheSource) {
    EXPECT_EQ(SimulateError{}.text(), "Could not simulate event");
    const SimEvent refused[] = {
        KeyDown{RawKeyCode{3, 36}}, KeyUp{at(22)},           ButtonDown{SimButton::Middle},
        ButtonUp{SimButton::Back},  Scroll{2147483648LL, 0}, Scroll{0, -2147483649LL},
    };
    for (const auto& e : refused) EXPECT_FALSE(build(e)) << e.index();

    struct Case {
        sys::Creation fails;
        SimEvent event;
    };
    const Case failing[] = {
        {sys::Creation::KeyboardEvent, KeyDown{PhysicalKey::KeyA}},
        {sys::Creation::KeyboardEvent, KeyUp{PhysicalKey::KeyA}},
        {sys::Creation::EventSource, ButtonDown{SimButton::Left}},  // the HID-state source
        {sys::Creation::Event, ButtonUp{SimButton::Right}},         // the location probe
        {sys::Creation::MouseEvent, ButtonDown{SimButton::Left}},
        {sys::Creation::MouseEvent, MouseMove{1, 1}},
        {sys::Creation::ScrollWheelEvent, Scroll{1, 1}},
    };
    for (const auto& c : failing) {
        sys::ScopedCreationFailure fail(c.fails);
        EXPECT_FALSE(build(c.event)) << static_cast<int>(c.fails) << " " << c.event.index();
    }
    // A null source is consumed too.
    EXPECT_TRUE(build_cg_event(MouseMove{}, nullptr));
}

// `MAIN_DISPATCH_QUEUE()` must return the very same object as `sys::MainQueue::instance()`, not a
// copy.
TEST(KeysimMainQueue, IsTheProcessMainQueue) {
    EXPECT_EQ(&MAIN_DISPATCH_QUEUE(), &sys::MainQueue::instance());
}

}  // namespace
