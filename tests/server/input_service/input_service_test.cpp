/*
 * Tests the stuck-key release of the input service against a simulated system layer: a virtual
 * clock, a main queue that runs queued work on demand, and records of posted events and live
 * objects. Keys are marked down with set_key_down_state; the timeout pass releases keys held past
 * six minutes of awake time by queuing work on the main queue, which posts the key-up events once
 * the queue runs. An at-exit pass releases every held key, once per process. Further tests cover
 * release_stuck_key for each key kind and the references taken on the shared event source.
 */
#include "server/input_service/input_service.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "macos/macos_impl.h"

namespace {

using namespace std::chrono_literals;
using namespace input_service;
using keysim::RawKeyCode;

// Each test starts with an empty queue and no posted events; teardown clears the held keys, the
// event source and the post location, then checks that the live object count is back at its
// starting value, so a leaked reference fails the test.
class InputServiceTest : public testing::Test {
protected:
    void SetUp() override {
        queue.discard_pending_for_tests();
        sys::clear_posted_events();
        // Touched before live_before is read, so its object is part of the baseline.
        keymo::macos::KEYMO();  // its source lives for the process
        live_before = sys::live_objects();
    }
    void TearDown() override {
        queue.discard_pending_for_tests();
        KEYS_DOWN().lock()->clear();
        EVENT_SOURCE().lock()->reset();
        EVENT_POST_LOCATION() = NO_POST_LOCATION;
        EXPECT_EQ(sys::live_objects(), live_before);
    }
    bool recorded(const PressedKey& k) { return KEYS_DOWN().lock()->contains(k); }
    // Key codes of the key-up events posted so far.
    std::vector<std::int64_t> posted_key_ups() {
        std::vector<std::int64_t> codes;
        // Any posted event that is not a key-up fails the test inside this helper.
        for (const auto& p : sys::posted_events()) {
            EXPECT_EQ(p.posted.type, sys::EventType::KeyUp);
            codes.push_back(p.posted.field(sys::EventField::KeyboardKeycode));
        }
        return codes;
    }
    // advance() counts as awake time and sleep() does not, as the first test shows.
    sys::ScopedVirtualClock clock;
    sys::MainQueue& queue = sys::MainQueue::instance();
    vlog::Capture log;
    long live_before = 0;
};

// The limit is 360,000 ms of awake time: the early key reaches 1 + 359,999 = 360,000 ms and is
// released, while the late key is at 359,999 ms and stays.
TEST_F(InputServiceTest, KeysHeldSixMinutesAreReleasedOnTheMainQueue) {
    const auto early = PressedKey::code(1, 4);   // Control
    const auto late = PressedKey::code(1, 29);   // Shift
    set_key_down_state(early, true);
    clock->advance(1ms);
    set_key_down_state(late, true);
    clock->advance(359999ms);

    // false selects the ordinary timeout pass, not the at-exit one.
    fix_key_down_timeout(false);
    EXPECT_FALSE(recorded(early));
    EXPECT_TRUE(recorded(late));  // 359,999 ms
    // The release waits on the main queue as one item until the queue runs.
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_TRUE(sys::posted_events().empty());  // the pass only queues

    // Running the queue posts one key-up, with the code the test expects for the early key.
    EXPECT_EQ(queue.run_until_idle(), 1u);
    EXPECT_EQ(posted_key_ups(), std::vector<std::int64_t>{59});
    // Posted events carry the injected-event marker in their user data field.
    EXPECT_EQ(sys::posted_events()[0].posted.field(sys::EventField::SourceUserData),
              keymo::macos::INJECTED_EVENT_MARKER);
    EXPECT_EQ(log.messages(LOG_TARGET), std::vector<std::string>{"Fixed Control timeout"});

    // Sleep does not count; the next awake millisecond does.
    clock->sleep(1h);
    fix_key_down_timeout(false);
    EXPECT_TRUE(recorded(late));
    clock->advance(1ms);
    fix_key_down_timeout(false);
    EXPECT_FALSE(recorded(late));
    queue.run_until_idle();
    // Posted events accumulate: the earlier code stays and the late key's code follows.
    EXPECT_EQ(posted_key_ups(), (std::vector<std::int64_t>{59, 56}));
}

// A second press resets the recorded instant: 300 s after it is under the limit, although 600 s
// have passed since the first press.
TEST_F(InputServiceTest, PressingAgainRestartsTheTimeout) {
    const auto key = PressedKey::code(1, 8);
    set_key_down_state(key, true);
    clock->advance(300s);
    set_key_down_state(key, true);
    clock->advance(300s);
    fix_key_down_timeout(false);
    EXPECT_TRUE(recorded(key));
    EXPECT_EQ(queue.pending(), 0u);
}

// Except at exit, where every held key is released whatever its instant.
TEST_F(InputServiceTest, KeyPressedAgainAfterTheCopyIsKept) {
    const auto key = PressedKey::code(1, 8);
    for (bool at_exit : {false, true}) {
        // Emptied each round so the pending count belongs to that round.
        queue.discard_pending_for_tests();
        set_key_down_state(key, true);
        clock->advance(360s);
        const KeysDown copy = *KEYS_DOWN().lock();
        set_key_down_state(key, true);  // pressed again between copy and removal
        detail::release_pass(copy, at_exit);
        EXPECT_EQ(recorded(key), !at_exit) << at_exit;
        EXPECT_EQ(queue.pending(), at_exit ? 1u : 0u) << at_exit;
    }
}

// A key that another pass already removed is not queued again by a pass working from an older
// copy, in either mode.
TEST_F(InputServiceTest, KeyForgottenAfterTheCopyIsNotReleasedAgain) {
    const auto key = PressedKey::code(1, 8);
    set_key_down_state(key, true);
    clock->advance(360s);
    const KeysDown copy = *KEYS_DOWN().lock();
    fix_key_down_timeout(false);  // another pass releases it first
    ASSERT_EQ(queue.pending(), 1u);
    for (bool at_exit : {false, true}) {
        detail::release_pass(copy, at_exit);
        EXPECT_EQ(queue.pending(), 1u) << at_exit;
    }
}

TEST_F(InputServiceTest, AtExitReleasesEveryKeyOnce) {
    // Resets the once-per-process latch so this test can reach the at-exit path.
    reset_at_exit_for_tests();
    set_key_down_state(PressedKey::code(1, 45), true);          // Alt
    // A code above 9999 is a layout key; the log names it Layout('a') for 9999 + 0x61.
    set_key_down_state(PressedKey::code(2, 9999 + 0x61), true);  // 'a'
    fix_key_down_timeout_at_exit();
    EXPECT_TRUE(KEYS_DOWN().lock()->empty());
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(log.messages(LOG_TARGET), std::vector<std::string>{"fix_key_down_timeout_at_exit"});

    set_key_down_state(PressedKey::code(1, 45), true);
    fix_key_down_timeout_at_exit();  // once per process
    // Nothing more is queued and no second line is logged.
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(log.messages(LOG_TARGET).size(), 1u);

    queue.run_until_idle();
    auto codes = posted_key_ups();
    // Sorted so the check does not depend on the order in which the two releases are posted.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 58}));
    EXPECT_TRUE(log.contains("Fixed Alt timeout"));
    EXPECT_TRUE(log.contains("Fixed Layout('a') timeout"));
}

// For each kind, which key-up codes are posted and which lines are logged; nothing is posted for a
// code outside the control-key map, code 0, Cancel (logged, but it has no key code), layout
// characters that give no key code, or a raw key with no post location set.
TEST_F(InputServiceTest, ReleaseOfEachKeyKind) {
    struct Case {
        PressedKey key;
        std::vector<std::int64_t> posted;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {PressedKey::code(1, 45), {58}, {"Fixed Alt timeout"}},
        {PressedKey::code(7, 11), {103}, {"Fixed F11 timeout"}},
        {PressedKey::code(1, 76), {}, {}},  // no control key
        {PressedKey::code(1, 0), {}, {}},
        {PressedKey::code(1, 43), {}, {"Fixed Cancel timeout"}},  // no key code: nothing posted
        {PressedKey::code(1, 9999 + 0x61), {0}, {"Fixed Layout('a') timeout"}},
        {PressedKey::code(1, 9999 + 0x20AC), {}, {"Fixed Layout('\u20AC') timeout"}},
        {PressedKey::code(1, 9999 + 0xD800), {}, {"Fixed Layout('\\0') timeout"}},
        {PressedKey::code(1, 9999 + 0x27), {39}, {"Fixed Layout('\\'') timeout"}},
        {PressedKey::raw({4, 36}), {}, {}},  // no post location
    };
    for (const auto& c : cases) {
        sys::clear_posted_events();
        log.clear();
        // Called directly, not through the queue, so the events are posted at once.
        release_stuck_key(c.key);
        EXPECT_EQ(posted_key_ups(), c.posted) << c.key.kind;
        EXPECT_EQ(log.messages(LOG_TARGET), c.logged);
    }
}

// The kind is part of a key's identity: code 4 under kinds 1, 2 and raw gives three entries, and
// releasing kind 2 leaves kind 1 recorded.
TEST_F(InputServiceTest, KeysOfDifferentKindsAreDifferentKeys) {
    set_key_down_state(PressedKey::code(1, 4), true);
    set_key_down_state(PressedKey::code(2, 4), true);
    set_key_down_state(PressedKey::raw({0, 4}), true);
    EXPECT_EQ(KEYS_DOWN().lock()->size(), 3u);
    set_key_down_state(PressedKey::code(2, 4), false);
    EXPECT_TRUE(recorded(PressedKey::code(1, 4)));
    EXPECT_FALSE(recorded(PressedKey::code(2, 4)));
}

// A raw key is released through the shared event source; each release takes and drops its own
// reference, so afterwards only the stored reference is left.
TEST_F(InputServiceTest, RawReleaseUsesItsOwnReferenceToTheSharedSource) {
    const auto key = PressedKey::raw({4, 123});
    EVENT_POST_LOCATION() = 1;
    release_stuck_key(key);  // no source: nothing built, nothing released
    EXPECT_TRUE(sys::posted_events().empty());

    *EVENT_SOURCE().lock() = sys::event_source_create(sys::EventSourceState::HidSystem);
    // Command and SecondaryFn are held while releasing; the posted event keeps only Command.
    sys::set_keyboard_flags(sys::event_flags::Command | sys::event_flags::SecondaryFn);
    release_stuck_key(key);
    release_stuck_key(key);
    sys::set_keyboard_flags(0);
    // Neither release kept a reference of its own.
    EXPECT_EQ(EVENT_SOURCE().lock()->get()->retain_count(), 1);
    const auto posted = sys::posted_events();
    ASSERT_EQ(posted.size(), 2u);
    // Raw releases are posted at the session tap.
    EXPECT_EQ(posted[0].location, sys::TapLocation::Session);
    EXPECT_EQ(posted[0].posted.field(sys::EventField::KeyboardKeycode), 123);
    EXPECT_EQ(posted[0].posted.flags, sys::event_flags::Command);  // release mask
    EXPECT_TRUE(log.messages(LOG_TARGET).empty());

    // Keyboard event creation fails from here to the end of the test.
    sys::ScopedCreationFailure fail(sys::Creation::KeyboardEvent);
    release_stuck_key(key);  // a failed build is dropped
    EXPECT_EQ(sys::posted_events().size(), 2u);
}

// With no keys recorded, neither pass queues or posts anything.
TEST_F(InputServiceTest, EmptyMapQueuesNothing) {
    fix_key_down_timeout(false);
    fix_key_down_timeout(true);
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_TRUE(sys::posted_events().empty());
}

// The control-key map has 75 entries keyed 1 to 75, and code n names names[n - 1]; "Alt" sits at
// two codes, 1 and 45.
TEST(ControlKeyMap, SeventyFiveRows) {
    const char* names[] = {
        "Alt", "Backspace", "CapsLock", "Control", "Delete", "DownArrow", "End", "Escape", "F1",
        "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "Home", "LeftArrow",
        "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift", "Space", "Tab",
        "UpArrow", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6",
        "Numpad7", "Numpad8", "Numpad9", "Cancel", "Clear", "Alt", "Pause", "Kana", "Hangul",
        "Junja", "Final", "Hanja", "Kanji", "Convert", "Select", "Print", "Execute", "Snapshot",
        "Insert", "Help", "Sleep", "Separator", "Scroll", "NumLock", "RWin", "Apps", "Multiply",
        "Add", "Subtract", "Decimal", "Divide", "Equals", "NumpadEnter", "RightShift",
        "RightControl", "RightAlt",
    };
    const auto& map = CONTROL_KEY_MAP();
    ASSERT_EQ(map.size(), 75u);
    for (std::uint32_t code = 1; code <= 75; ++code)
        EXPECT_EQ(debug_text(map.at(code)), names[code - 1]) << code;
}

}  // namespace
