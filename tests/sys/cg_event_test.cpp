/*
 * Tests the in-process event layer: creating sources and events and reading their fields, failures
 * injected into creation, and posting events through installed taps. Before each test the fixture
 * clears the posted-event log, sets the pointer location to (12.5, 40) and clears keyboard flags;
 * afterwards it removes the test's taps and checks that the count of live objects is back to its
 * starting value, so every Ref made in a test must be released by the end.
 */
#include "sys/cg_event.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using sys::EventData;
using sys::EventField;
using sys::EventSourceState;
using sys::EventType;
using sys::Ref;
using sys::TapLocation;

class CgEventTest : public testing::Test {
protected:
    void SetUp() override {
        sys::clear_posted_events();
        sys::set_pointer_location({12.5, 40});
        sys::set_keyboard_flags(0);
    }
    void TearDown() override {
        // Taps are removed here so that a test stopped by a failed assertion still leaves none
        // installed for the next test.
        for (auto id : taps) sys::remove_event_tap(id);
        sys::set_keyboard_flags(0);
        EXPECT_EQ(sys::live_objects(), live_before);
    }
    std::vector<sys::TapId> taps;
    // Read when the fixture is constructed, before SetUp, and compared in TearDown after the test
    // body's Refs are gone; a leaked Ref fails the test.
    long live_before = sys::live_objects();
};

TEST_F(CgEventTest, EventsCarryTheirSourceKindFieldsAndLocation) {
    auto hid = sys::event_source_create(EventSourceState::HidSystem);
    ASSERT_TRUE(hid);
    // User data set on the source appears in events made from it as SourceUserData.
    hid->set_user_data(100);
    EXPECT_EQ(sys::live_objects("event source"), 1);

    // Events take the keyboard flags current when they are created: Shift here.
    sys::set_keyboard_flags(sys::event_flags::Shift);
    // Key code 36 with key-down false gives a KeyUp event.
    auto key = sys::event_create_keyboard(hid.get(), 36, false);
    EXPECT_EQ(key->type(), EventType::KeyUp);
    EXPECT_EQ(key->integer_field(EventField::KeyboardKeycode), 36);
    // The HID-system source gives SourceStateId 1; an event made with no source, like the mouse
    // event below, gives 0.
    EXPECT_EQ(key->integer_field(EventField::SourceStateId), 1);
    EXPECT_EQ(key->integer_field(EventField::SourceUserData), 100);
    EXPECT_EQ(key->flags(), sys::event_flags::Shift);

    auto mouse = sys::event_create_mouse(nullptr, EventType::RightMouseDown, {3, 4}, 0);
    EXPECT_EQ(mouse->type(), EventType::RightMouseDown);
    EXPECT_EQ(mouse->location(), (sys::Point{3, 4}));
    EXPECT_EQ(mouse->integer_field(EventField::SourceStateId), 0);

    auto empty = sys::event_create(hid.get());
    EXPECT_EQ(empty->type(), EventType::Null);
    // An event made without a location takes the pointer location set in SetUp.
    EXPECT_EQ(empty->location(), (sys::Point{12.5, 40}));

    // The wheel count is 2, so of the deltas -5, 3 and 9 only the first two are kept.
    auto scroll = sys::event_create_scroll_wheel(hid.get(), sys::ScrollUnit::Pixel, 2, -5, 3, 9);
    EXPECT_EQ(scroll->data().wheel_count, 2u);
    EXPECT_EQ(scroll->integer_field(EventField::ScrollWheelDelta1), -5);
    EXPECT_EQ(scroll->integer_field(EventField::ScrollWheelDelta2), 3);
    EXPECT_EQ(scroll->integer_field(EventField::ScrollWheelDelta3), 0);  // third wheel unused
    // Pixel units mark the scroll as continuous.
    EXPECT_EQ(scroll->integer_field(EventField::ScrollWheelIsContinuous), 1);
    // Four events are alive: key, mouse, empty and scroll; the source is counted separately.
    EXPECT_EQ(sys::live_objects("event"), 4);
}

TEST_F(CgEventTest, InjectedFailuresHitOnlyTheirKindAndUnwind) {
    {
        // With a count of 1, one keyboard event is created before creations of that kind fail;
        // other kinds such as the mouse event are untouched.
        sys::ScopedCreationFailure fail(sys::Creation::KeyboardEvent, 1);
        EXPECT_TRUE(sys::event_create_keyboard(nullptr, 1, true));
        EXPECT_FALSE(sys::event_create_keyboard(nullptr, 1, true));
        EXPECT_TRUE(sys::event_create_mouse(nullptr, EventType::MouseMoved, {}, 0));
        {
            // A nested scope takes over for its lifetime with its own count; on leaving it, the
            // outer failure applies again.
            sys::ScopedCreationFailure inner(sys::Creation::KeyboardEvent, 5);
            EXPECT_TRUE(sys::event_create_keyboard(nullptr, 1, true));
        }
        EXPECT_FALSE(sys::event_create_keyboard(nullptr, 1, true));
    }
    // Once both scopes end, creation works again.
    EXPECT_TRUE(sys::event_create_keyboard(nullptr, 1, true));

    struct Case {
        sys::Creation what;
        bool (*create)();
    };
    const Case cases[] = {
        {sys::Creation::EventSource,
         [] { return bool(sys::event_source_create(EventSourceState::CombinedSession)); }},
        {sys::Creation::Event, [] { return bool(sys::event_create(nullptr)); }},
        {sys::Creation::MouseEvent,
         [] { return bool(sys::event_create_mouse(nullptr, EventType::LeftMouseDown, {}, 0)); }},
        {sys::Creation::ScrollWheelEvent,
         [] { return bool(sys::event_create_scroll_wheel(nullptr, sys::ScrollUnit::Line, 1, 1, 0, 0)); }},
    };
    for (const auto& c : cases) {
        // Without a count, the very first creation of that kind fails.
        sys::ScopedCreationFailure fail(c.what);
        // The kind is printed as a number so a failure names its case.
        EXPECT_FALSE(c.create()) << static_cast<int>(c.what);
    }
}

TEST_F(CgEventTest, PostedEventsPassTheTapsDownstreamInOrder) {
    std::vector<std::string> seen;
    // Session tap 1 marks the event; the HID tap passes; session tap 2 drops keys.
    taps.push_back(sys::install_event_tap(TapLocation::Session, [&](Ref<sys::Event> e) {
        seen.push_back("session 1");
        e->set_integer_field(EventField::SourceUserData, 7);
        return e;
    }));
    taps.push_back(sys::install_event_tap(TapLocation::Hid, [&](Ref<sys::Event> e) {
        seen.push_back("hid");
        return e;
    }));
    taps.push_back(sys::install_event_tap(TapLocation::Session, [&](Ref<sys::Event> e) {
        seen.push_back("session 2");
        return e->type() == EventType::KeyDown ? Ref<sys::Event>() : e;
    }));

    auto key = sys::event_create_keyboard(nullptr, 0, true);
    auto move = sys::event_create_mouse(nullptr, EventType::MouseMoved, {1, 2}, 0);
    // Posting at Hid runs HID taps and then Session taps, while posting at Session runs only
    // Session taps, each location's taps in install order.
    sys::event_post(TapLocation::Hid, key.get());
    sys::event_post(TapLocation::Session, move.get());
    EXPECT_EQ(seen, (std::vector<std::string>{"hid", "session 1", "session 2", "session 1",
                                              "session 2"}));

    // Each log entry keeps the event as it was posted, before taps changed it, and the delivered
    // form, empty when a tap dropped it.
    const auto posted = sys::posted_events();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].location, TapLocation::Hid);
    EXPECT_EQ(posted[0].posted.field(EventField::SourceUserData), 0);
    EXPECT_FALSE(posted[0].delivered);
    EXPECT_EQ(posted[1].delivered->field(EventField::SourceUserData), 7);
    EXPECT_EQ(posted[1].delivered->location, (sys::Point{1, 2}));

    EXPECT_EQ(sys::tap_let_through(taps[1]).size(), 1u);  // hid saw only the key
    EXPECT_EQ(sys::tap_let_through(taps[0]).size(), 2u);
    // tap_let_through lists what a tap returned, so the key-dropping tap shows only the mouse
    // move.
    ASSERT_EQ(sys::tap_let_through(taps[2]).size(), 1u);
    EXPECT_EQ(sys::tap_let_through(taps[2])[0].type, EventType::MouseMoved);

    // A removed tap is skipped; posting leaves the caller's reference alone.
    sys::remove_event_tap(taps[2]);
    sys::event_post(TapLocation::Hid, key.get());
    // With the dropping tap gone, the same key now reaches delivery.
    EXPECT_TRUE(sys::posted_events().back().delivered);
    EXPECT_EQ(key->retain_count(), 1);
}

}  // namespace
