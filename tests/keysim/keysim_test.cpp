#include "keysim/keysim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace keysim;
using sys::EventField;
using sys::EventType;
namespace flag = sys::event_flags;

SimKey at(std::size_t position) { return static_cast<PhysicalKey>(position); }

TEST(KeysimKeyCodes, RowsOfThePhysicalKeyTable) {
    // First and last key of every row, so a shifted row shows.
    const std::vector<std::pair<std::size_t, int>> cases = {
        {0, 58},   {9, 53},   {10, 122}, {21, 90},  {22, -1},  {25, -1},  {26, 120}, {33, 101},
        {34, 115}, {46, 126}, {47, -1},  {49, -1},  {50, 71},  {51, 50},  {52, 18},  {61, 29},
        {62, 27},  {63, 24},  {64, 12},  {75, 30},  {76, 0},   {87, 42},  {88, 10},  {90, 93},
        {91, -1},  {92, 6},   {101, 44}, {102, 114}, {103, 76}, {110, 95}, {111, 82}, {120, 92},
        {121, 72}, {125, 102}, {126, -1}, {128, -1}, {129, 63}, {130, 110}, {131, -1}, {144, -1},
    };
    for (auto [position, code] : cases) {
        auto got = key_to_mac_code(at(position));
        EXPECT_EQ(got ? int(*got) : -1, code) << "position " << position;
    }
    EXPECT_EQ(key_to_mac_code(KeyCode{0x10024}), 36);
    EXPECT_EQ(key_to_mac_code(RawKeyCode{4, 36}), std::nullopt);
}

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
        sys::set_keyboard_flags(all);
        auto e = mask_release_flags(sys::event_create_keyboard(nullptr, c.code, false), c.code);
        EXPECT_EQ(e->flags(), c.kept) << "code " << c.code;
    }
}

class BuildTest : public testing::Test {
protected:
    void SetUp() override {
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

    auto scroll = build(Scroll{3, -5});
    ASSERT_TRUE(scroll);
    EXPECT_EQ((*scroll)->type(), EventType::ScrollWheel);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelDelta1), -5);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelDelta2), 3);
    EXPECT_EQ((*scroll)->integer_field(EventField::ScrollWheelIsContinuous), 1);
    EXPECT_TRUE(build(Scroll{2147483647, -2147483648LL}));
}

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

TEST(KeysimMainQueue, IsTheProcessMainQueue) {
    EXPECT_EQ(&MAIN_DISPATCH_QUEUE(), &sys::MainQueue::instance());
}

}  // namespace
