/*
 * Tests event taps made through the tap API: a tap's callback sees only events in its mask, and
 * only while the tap is enabled and its run-loop source is on the main run loop. The filter
 * records each type it is given into a Seen and drops the event when drop is set, and delivered
 * reads the posted-event log as delivered or not, then clears it. The fixture resets taps and the
 * log, and checks that live objects return to their count from before the test.
 */
#include "sys/event_tap.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using sys::EventData;
using sys::EventType;
using sys::Ref;
namespace tc = sys::event_tap_control;

struct Seen {
    std::vector<EventType> types;
    bool drop = false;
};

sys::Event* filter(sys::EventTapProxy*, EventType type, sys::Event* event, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->types.push_back(type);
    return seen->drop ? nullptr : event;
}

EventData key(EventType type = EventType::KeyDown) {
    EventData d;
    d.type = type;
    return d;
}

class EventTaps : public ::testing::Test {
protected:
    void SetUp() override {
        tc::reset();
        sys::clear_posted_events();
    }
    void TearDown() override {
        tc::reset();
        EXPECT_EQ(sys::live_objects(), live_before);
    }
    static std::vector<bool> delivered() {
        std::vector<bool> out;
        for (const auto& e : sys::posted_events()) out.push_back(e.delivered.has_value());
        sys::clear_posted_events();
        return out;
    }
    long live_before = sys::live_objects();
};

TEST_F(EventTaps, CallbackSeesMaskedEventsOnlyWhileEnabledOnTheRunLoop) {
    Seen seen;
    seen.drop = true;
    auto tap = sys::event_tap_create(sys::TapLocation::Hid, sys::TapPlacement::HeadInsert, sys::TapOptions::Default,
                                     sys::event_mask_bit(EventType::KeyDown), &filter, &seen);
    ASSERT_TRUE(tap);
    EXPECT_EQ(sys::live_objects("event tap"), 1);
    EXPECT_TRUE(sys::event_tap_is_enabled(tap.get()));

    tc::hardware_event(key());  // no run-loop source yet: not served
    auto source = sys::event_tap_create_run_loop_source(tap.get());
    sys::main_run_loop_add_source(source.get());
    EXPECT_EQ(tc::main_run_loop_sources(), 1u);
    tc::hardware_event(key());
    tc::hardware_event(key(EventType::KeyUp));  // outside the mask
    sys::event_tap_enable(tap.get(), false);
    tc::hardware_event(key());
    // The first event had no source yet and went through, the second was dropped by the filter,
    // the KeyUp was outside the mask, and the last came after disabling; only the second reached
    // the callback.
    EXPECT_EQ(delivered(), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(seen.types, std::vector<EventType>{EventType::KeyDown});

    // The system disables an enabled tap and tells it so.
    sys::event_tap_enable(tap.get(), true);
    // The disabled tap's callback is given TapDisabledByTimeout as notice, and later events pass
    // untouched.
    tc::disable_taps(EventType::TapDisabledByTimeout);
    EXPECT_FALSE(sys::event_tap_is_enabled(tap.get()));
    EXPECT_EQ(seen.types.back(), EventType::TapDisabledByTimeout);
    tc::hardware_event(key());
    EXPECT_EQ(delivered(), std::vector<bool>{true});

    // The run loop keeps the source (and the source the tap) until removed.
    sys::event_tap_enable(tap.get(), true);
    source.reset();
    tap.reset();
    EXPECT_EQ(sys::live_objects("event tap"), 1);
    tc::hardware_event(key());
    EXPECT_EQ(delivered(), std::vector<bool>{false});
    // reset clears the run loop, releasing the source and with it the tap.
    tc::reset();
    EXPECT_EQ(sys::live_objects("event tap"), 0);
    EXPECT_EQ(sys::live_objects("run loop source"), 0);
    tc::hardware_event(key());
    EXPECT_EQ(delivered(), std::vector<bool>{true});
}

TEST_F(EventTaps, CreationFailureAndListenOnlyTaps) {
    Seen seen;
    seen.drop = true;
    tc::fail_creation(true);
    // With creation made to fail, the create call returns an empty Ref.
    EXPECT_FALSE(sys::event_tap_create(sys::TapLocation::Hid, sys::TapPlacement::HeadInsert, sys::TapOptions::Default,
                                       ~0ull, &filter, &seen));
    tc::fail_creation(false);

    auto tap = sys::event_tap_create(sys::TapLocation::Hid, sys::TapPlacement::HeadInsert,
                                     sys::TapOptions::ListenOnly, ~0ull, &filter, &seen);
    auto source = sys::event_tap_create_run_loop_source(tap.get());
    sys::main_run_loop_add_source(source.get());
    tc::program_event(key());
    EXPECT_EQ(delivered(), std::vector<bool>{true});  // a listener cannot drop
    EXPECT_EQ(seen.types.size(), 1u);
    // live_taps exposes each tap's hook, so tap_let_through counts the one event this listener
    // passed on.
    auto info = tc::live_taps();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(sys::tap_let_through(info[0].hook).size(), 1u);
    sys::main_run_loop_remove_source(source.get());
    EXPECT_EQ(tc::main_run_loop_sources(), 0u);
}

}  // namespace
