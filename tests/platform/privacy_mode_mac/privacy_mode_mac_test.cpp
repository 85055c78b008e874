/*
 * Tests the macOS privacy mode against simulated display, event-tap, clock and main-queue layers.
 * Turning on writes a black gamma table to each online display, saves each display's earlier table
 * under its UUID, and installs one HID event tap that drops local input. Turning off writes the
 * saved tables back, restores the ColorSync settings and removes the tap. The fixture resets
 * module and simulated state around each test and compares live object counts, so a leaked tap or
 * run-loop source fails the test. Later tests cover rollback, the reconfiguration callback, the
 * timed blackout monitor, deferred shutdown and calls made off the main thread.
 */
#include "platform/privacy_mode_mac/privacy_mode_mac.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "macos/macos_impl.h"
#include "support/wait.h"
#include "sys/cg_event.h"
#include "sys/clock.h"
#include "sys/display.h"
#include "sys/event_tap.h"
#include "sys/main_queue.h"
#include "sys/nslog.h"

namespace {

using namespace std::chrono_literals;
namespace display = sys::display;
namespace dc = sys::display::control;
namespace tc = sys::event_tap_control;
using display::DisplayId;
using privacy_mode_mac::state_for_tests;

// The exact event mask the installed tap must carry, compared as a whole value.
constexpr std::uint64_t kMask = 0x0E400CFE;

class PrivacyMac : public ::testing::Test {
protected:
    // Module state, simulated displays, taps, posted events and the log are all cleared before the
    // live-object snapshot is taken. The key injector is created first so its process-long event
    // source is already part of the snapshot and is not counted as a leak in TearDown.
    void SetUp() override {
        privacy_mode_mac::reset_for_tests();
        dc::reset();
        tc::reset();
        sys::clear_posted_events();
        log.clear();
        (void)keymo::macos::KEYMO();  // its event source lives for the process
        live_before = sys::live_objects();
    }
    // The count is compared after the resets, so anything a test created that the resets do not
    // release shows up as a difference from the SetUp snapshot.
    void TearDown() override {
        privacy_mode_mac::reset_for_tests();
        dc::reset();
        tc::reset();
        EXPECT_EQ(sys::live_objects(), live_before);
    }

    // Registers every id with the same gamma table capacity, 256 entries per channel unless given.
    static void add(std::initializer_list<DisplayId> ids, std::uint32_t capacity = 256) {
        for (DisplayId id : ids) dc::add_display(id, capacity, false);
    }
    static std::string uuid(DisplayId id) { return dc::default_uuid(id); }
    // True when the display's current table is the all-black one written by the blackout.
    static bool black(DisplayId id) { return dc::current_table(id).black(); }
    // The display shows its ColorSync table, as before privacy mode.
    static bool unchanged(DisplayId id, std::uint32_t capacity = 256) {
        return dc::current_table(id) == dc::color_sync_table(id, capacity);
    }
    // Flattens a table into red, then green, then blue, which is the layout saved_gamma stores. A
    // capacity of 16 gives 48 floats.
    static std::vector<float> runs(const display::Table& t) {
        std::vector<float> v = t.red;
        v.insert(v.end(), t.green.begin(), t.green.end());
        v.insert(v.end(), t.blue.begin(), t.blue.end());
        return v;
    }
    // Off with everything it installed removed.
    void expect_fully_off() {
        auto s = state_for_tests();
        EXPECT_FALSE(s.privacy_active);
        EXPECT_FALSE(s.has_event_tap);
        EXPECT_TRUE(s.saved_gamma.empty());
        EXPECT_TRUE(tc::live_taps().empty());
        EXPECT_EQ(tc::main_run_loop_sources(), 0u);
        EXPECT_EQ(dc::callback_count(), 0u);
    }
    // Moves the virtual clock forward, then runs every main-queue job, so monitor ticks that fall
    // due within the interval run.
    void advance(std::chrono::milliseconds d) {
        clock->advance(d);
        sys::MainQueue::instance().run_until_idle();
    }
    std::vector<std::string> texts() const { return log.texts(); }
    // Counts log lines that equal the text exactly, not lines that merely contain it.
    long count(const std::string& text) const {
        auto t = texts();
        return std::ranges::count(t, text);
    }

    // Virtual clock driving both the monitor's timing and its wall-time reading for the whole
    // test.
    sys::ScopedVirtualClock clock;
    sys::NSLogCapture log;
    long live_before = 0;
};

// Displays are added out of id order; every one must still be blacked out and saved.
TEST_F(PrivacyMac, TurnOnBlacksOutEveryDisplayAndTurnOffRestores) {
    add({3, 1, 2});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    for (DisplayId id : {1u, 2u, 3u}) EXPECT_TRUE(black(id)) << id;
    auto s = state_for_tests();
    EXPECT_TRUE(s.privacy_active);
    ASSERT_EQ(s.saved_gamma.size(), 3u);
    // Each saved entry is the ColorSync table flattened, so 768 floats at capacity 256.
    for (DisplayId id : {1u, 2u, 3u}) EXPECT_EQ(s.saved_gamma.at(uuid(id)), runs(dc::color_sync_table(id, 256)));
    auto taps = tc::live_taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].location, sys::TapLocation::Hid);
    EXPECT_EQ(taps[0].placement, sys::TapPlacement::HeadInsert);
    EXPECT_EQ(taps[0].mask, kMask);
    EXPECT_TRUE(taps[0].enabled);
    EXPECT_TRUE(taps[0].on_run_loop);
    // Turning on also registers exactly one display reconfiguration callback.
    EXPECT_EQ(dc::callback_count(), 1u);
    // A successful turn-on logs nothing.
    EXPECT_TRUE(texts().empty());

    // On while on: nothing is read or written again.
    int writes = dc::writes(1);
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(dc::writes(1), writes);
    EXPECT_EQ(tc::live_taps().size(), 1u);

    ASSERT_TRUE(MacSetPrivacyMode(false));
    for (DisplayId id : {1u, 2u, 3u}) EXPECT_TRUE(unchanged(id)) << id;
    EXPECT_EQ(dc::color_sync_restores(), 1);  // always, after the saved tables
    expect_fully_off();

    EXPECT_TRUE(MacSetPrivacyMode(false));  // off while off
    EXPECT_EQ(dc::color_sync_restores(), 1);
}

// Display 1 reports 5 entries, so 5 floats are taken from the start of each channel, 15 in all.
// Display 2 reports 400 but only 16 fit, so the count is clamped to 16. Display 3 keeps the full
// capacity: 3 × 16 = 48.
TEST_F(PrivacyMac, SavedTablesTakeTheReportedCountWithinCapacity) {
    add({1, 2, 3}, 16);
    dc::set_reported_count(1, 5);    // fewer entries than the capacity
    dc::set_reported_count(2, 400);  // more than was room for: clamped
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto saved = state_for_tests().saved_gamma;
    auto profile = dc::color_sync_table(1, 16);
    std::vector<float> want;
    for (auto* channel : {&profile.red, &profile.green, &profile.blue})
        want.insert(want.end(), channel->begin(), channel->begin() + 5);
    EXPECT_EQ(saved.at(uuid(1)), want);
    EXPECT_EQ(saved.at(uuid(2)), runs(dc::color_sync_table(2, 16)));
    EXPECT_EQ(saved.at(uuid(3)).size(), 48u);
    EXPECT_TRUE(black(1) && black(2) && black(3));  // the blackout covers the whole capacity

    dc::set_reported_count(1, std::nullopt);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_TRUE(unchanged(1, 16) && unchanged(2, 16) && unchanged(3, 16));
}

// With no online display, turning on still succeeds and only the input tap is installed.
TEST_F(PrivacyMac, NoOnlineDisplayBlocksInputOnly) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(state_for_tests().privacy_active);
    EXPECT_EQ(tc::live_taps().size(), 1u);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    expect_fully_off();
}

// The hook runs with true for the count query and false for the fill. Removing display 3 during
// the fill leaves two ids, and only those two are blacked out and saved.
TEST_F(PrivacyMac, ListShrinkingBetweenCountAndFillUsesTheIdsReturned) {
    add({1, 2, 3});
    dc::set_listing_hook([](bool count_call) {
        if (!count_call) dc::remove_display(3, false);
    });
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::set_listing_hook(nullptr);
    EXPECT_TRUE(black(1) && black(2));
    EXPECT_EQ(state_for_tests().saved_gamma.size(), 2u);
}

// Each row breaks display 2 of three (or the whole listing) and expects a
// refused turn-on that leaves every display as it was, with these lines.
struct FailureRow {
    const char* name;
    std::function<void()> fault;
    std::vector<std::string> lines;
    // False when the failure must be caught before any blackout write, so display 3 must show no
    // writes at all.
    bool display3_touched = true;
};

TEST_F(PrivacyMac, FailedTurnOnRollsBackEverything) {
    const std::string u2 = uuid(2);
    // Two of the three displays succeed in every row that uses this line.
    const std::string all_failed = "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)";
    const std::vector<FailureRow> rows = {
        {"blackout write fails, then its restore",
         [] { dc::fail_writes(2, 1004); },
         {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + u2 + ", error: 1004)", all_failed,
          "Failed to restore gamma for display (ID: 2, UUID: " + u2 + ", error: 1004)",
          "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback"}},
        {"blackout write fails once",
         [] { dc::fail_writes(2, 1001, 1); },
         {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + u2 + ", error: 1001)", all_failed}},
        {"no UUID",
         [] { dc::set_uuid(2, std::nullopt); },
         {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
         false},
        {"UUID text too long for its buffer",
         [] { dc::set_uuid(2, std::string(128, 'A')); },
         {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
         false},
        {"gamma table unreadable",
         [] { dc::fail_reads(2, 1010); },
         {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: " + u2 + ")", all_failed}},
        {"gamma read reports no entry",
         [] { dc::set_reported_count(2, 0); },
         {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: " + u2 + ")", all_failed}},
        {"zero capacity",
         [] { dc::set_capacity(2, 0); },
         {"MacSetPrivacyMode: Display 2 (UUID: " + u2 + ") has zero gamma table capacity, not supported",
          all_failed}},
        {"zero capacity at blackout (a mirror sharing display 1's UUID, so its table counts as saved)",
         [] {
             // Display 2 takes display 1's UUID, so its table already counts as saved and the zero
             // capacity is caught only when the blackout is written.
             dc::set_uuid(2, dc::default_uuid(1));
             dc::set_capacity(2, 0);
         },
         {"MacSetPrivacyMode: Display 2 (UUID: " + uuid(1) + ") has zero gamma table capacity for blackout",
          all_failed}},
        {"listing fails",
         [] { dc::fail_listing(display::kFailure); },
         {"MacSetPrivacyMode: Failed to list online displays"},
         false},
        {"listing fails on the fill call",
         [] { dc::fail_listing(display::kFailure, 1); },
         {"MacSetPrivacyMode: Failed to list online displays"},
         false},
    };
    // Module state is not reset between rows. Each refused turn-on must leave everything off,
    // which expect_fully_off checks at the end of the row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dc::reset();
        log.clear();
        add({1, 2, 3});
        row.fault();
        EXPECT_FALSE(MacSetPrivacyMode(true));
        // Clears the listing fault set by the last two rows before the display checks.
        dc::fail_listing(display::kSuccess);
        // The expected log lines must appear exactly and in this order.
        EXPECT_EQ(texts(), row.lines);
        for (DisplayId id : {1u, 2u, 3u}) EXPECT_TRUE(unchanged(id)) << id;
        if (!row.display3_touched) {
            EXPECT_EQ(dc::writes(3), 0);
        }
        expect_fully_off();
    }
}

// Tap creation is checked before any display is touched, so display 1 gets no write.
TEST_F(PrivacyMac, TapThatCannotBeCreatedChangesNothing) {
    add({1});
    tc::fail_creation(true);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(texts(), std::vector<std::string>{"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."});
    EXPECT_EQ(dc::writes(1), 0);
    expect_fully_off();
}

// A key-down for keycode 12. A user_data of 0 leaves the SourceUserData field unset rather than
// setting it to zero.
sys::EventData key_event(std::int64_t user_data = 0) {
    sys::EventData d;
    d.type = sys::EventType::KeyDown;
    d.fields[sys::EventField::KeyboardKeycode] = 12;
    if (user_data != 0) d.fields[sys::EventField::SourceUserData] = user_data;
    return d;
}

// With privacy mode on, local hardware keys and clicks are dropped. Events outside the mask,
// events marked 100, and events posted by programs still pass.
TEST_F(PrivacyMac, TapDropsLocalHardwareInputOnly) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    sys::clear_posted_events();
    // Reports for each event posted so far whether it was delivered, then clears the list, so each
    // call sees only the events since the previous call.
    auto delivered = [] {
        std::vector<bool> out;
        for (const auto& e : sys::posted_events()) out.push_back(e.delivered.has_value());
        sys::clear_posted_events();
        return out;
    };

    tc::hardware_event(key_event());  // local keyboard
    sys::EventData click;
    click.type = sys::EventType::LeftMouseDown;
    tc::hardware_event(click);
    sys::EventData flags;
    flags.type = sys::EventType::FlagsChanged;  // outside the mask
    tc::hardware_event(flags);
    // The key and the click are dropped; the flags change passes because its type is outside the
    // mask.
    EXPECT_EQ(delivered(), (std::vector<bool>{false, false, true}));

    tc::hardware_event(key_event(100));  // injected, even with the hardware state
    tc::program_event(key_event());      // another program's input
    tc::program_event(key_event(), sys::EventSourceState::Private);
    tc::hardware_event(key_event(99));   // another marker is not ours
    // Marker 100 passes even from the hardware source, program events pass in either source state,
    // and marker 99 is dropped like unmarked hardware input.
    EXPECT_EQ(delivered(), (std::vector<bool>{true, true, true, false}));

    // A key posted by the key injector.
    {
        // Holds the injector lock while a key is created from its event source; post_event stamps
        // the event with SourceUserData 100, which is checked below.
        auto keymo = keymo::macos::KEYMO().lock();
        auto key = sys::event_create_keyboard(keymo->event_source.get(), 12, true);
        keymo::macos::post_event(0, false, std::move(key), 12);
    }
    ASSERT_EQ(sys::posted_events().size(), 1u);
    EXPECT_EQ(sys::posted_events()[0].posted.field(sys::EventField::SourceUserData), 100);
    EXPECT_EQ(delivered(), std::vector<bool>{true});

    // Once privacy mode is off the tap is gone, so the same hardware key is delivered.
    ASSERT_TRUE(MacSetPrivacyMode(false));
    tc::hardware_event(key_event());
    EXPECT_EQ(delivered(), std::vector<bool>{true});
}

// For each system disable reason the tap logs its own line, enables itself again, and goes back to
// dropping local keys.
TEST_F(PrivacyMac, TapDisabledBySystemIsEnabledAgain) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    for (auto [why, line] : {std::pair{sys::EventType::TapDisabledByTimeout, "EventTap was disabled by timeout, re-enabling"},
                             std::pair{sys::EventType::TapDisabledByUserInput,
                                       "EventTap was disabled by user input, re-enabling"}}) {
        log.clear();
        tc::disable_taps(why);
        EXPECT_EQ(texts(), std::vector<std::string>{line});
        EXPECT_TRUE(tc::live_taps().at(0).enabled);
        sys::clear_posted_events();
        tc::hardware_event(key_event());
        EXPECT_FALSE(sys::posted_events().at(0).delivered.has_value());
    }
}

// A mode change undoes display 1's blackout and starts one monitor chain that ticks every 200 ms.
// The window ends 5 s after the last change, so a change at t = 3.0 s moves the end to 8.0 s.
TEST_F(PrivacyMac, ModeChangesMonitorForFiveSecondsAfterTheLast) {
    add({1, 2});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto& queue = sys::MainQueue::instance();

    dc::change_mode(1);  // the system lights display 1 again
    EXPECT_EQ(texts(), (std::vector<std::string>{"Display 1 mode changed during privacy mode, reapplying blackout",
                                                 "Starting blackout monitor: after display mode change"}));
    EXPECT_FALSE(black(1));
    // The callback logs and schedules the monitor but does not restore the blackout itself; only
    // the first tick does that.
    EXPECT_EQ(queue.pending(), 1u);
    log.clear();
    advance(200ms);
    EXPECT_TRUE(black(1));
    EXPECT_EQ(texts(), std::vector<std::string>{"Gamma was restored by system, reapplying blackout"});

    // A second change 3 s later extends the window to 8 s, on the same chain.
    advance(2800ms);
    // A second change while the chain runs reuses the scheduled tick instead of queueing a second
    // one.
    dc::change_mode(2, false);
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_TRUE(state_for_tests().monitor_scheduled);
    for (int i = 0; i < 24; ++i) advance(200ms);  // t = 7.8 s
    EXPECT_EQ(count("Blackout monitoring period ended"), 0);
    EXPECT_EQ(queue.pending(), 1u);
    dc::undo_blackout(2);
    // At the last tick the monitor first reapplies display 2's blackout, then logs the end and
    // schedules nothing more. Privacy mode stays on.
    advance(200ms);  // t = 8.0 s: still scans, then ends
    EXPECT_TRUE(black(2));
    EXPECT_EQ(count("Blackout monitoring period ended"), 1);
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_FALSE(state_for_tests().monitor_scheduled);
    EXPECT_TRUE(state_for_tests().privacy_active);
}

// A 24-hour jump in wall time must not end the 5 s window, so the window cannot be measured from
// wall time.
TEST_F(PrivacyMac, MonitorWindowIgnoresWallClockJumps) {
    add({1});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::change_mode(1);
    clock->set_wall(clock->wall() + std::chrono::hours(24));
    advance(200ms);
    EXPECT_EQ(count("Blackout monitoring period ended"), 0);
    EXPECT_EQ(sys::MainQueue::instance().pending(), 1u);
}

// The tick fails to reblack display 2 and requests a shutdown, which runs in the same advance.
// Restoring display 2 fails too, yet both displays end on their ColorSync tables.
TEST_F(PrivacyMac, MonitorThatCannotReapplyBlackoutLeavesPrivacyMode) {
    add({1, 2});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::change_mode(2);
    dc::fail_writes(2, 1004);
    log.clear();
    advance(200ms);  // the tick, then the shutdown it asked for
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Gamma was restored by system, reapplying blackout",
                           "ApplyBlackoutToDisplay: Failed to set gamma for display 2 (error 1004)",
                           "Privacy mode shutdown requested: Failed to reapply blackout",
                           "Executing deferred privacy mode shutdown",
                           "Failed to restore gamma for display (ID: 2, UUID: " + uuid(2) + ", error: 1004)",
                       }));
    EXPECT_TRUE(unchanged(1) && unchanged(2));  // the ColorSync settings came back
    expect_fully_off();
}

// A display that comes online while privacy mode is on is blacked out, its table is saved under
// its UUID, and a monitor is started.
TEST_F(PrivacyMac, AddedDisplayIsBlackedOutAndWatched) {
    add({1});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::add_display(7, 64);
    EXPECT_TRUE(black(7));
    EXPECT_EQ(state_for_tests().saved_gamma.at(uuid(7)), runs(dc::color_sync_table(7, 64)));
    EXPECT_EQ(texts(), (std::vector<std::string>{"Display 7 added during privacy mode, applying blackout",
                                                 "Starting blackout monitor: after new display added"}));
    EXPECT_TRUE(state_for_tests().monitor_scheduled);

    // Removed: its table stays saved, and turn-off skips it.
    log.clear();
    // A removal only logs and starts the monitor; the saved entry stays, and turn-off later skips
    // it because it is no longer online.
    dc::remove_display(7);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Display 7 removed during privacy mode",
                                                 "Starting blackout monitor: after display removal"}));
    EXPECT_TRUE(state_for_tests().saved_gamma.contains(uuid(7)));
    log.clear();
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(texts(), std::vector<std::string>{"Display with UUID " + uuid(7) +
                                                " no longer online, skipping gamma restore"});
    EXPECT_TRUE(unchanged(1));
    advance(200ms);  // the queued tick finds privacy mode off
    expect_fully_off();
    EXPECT_FALSE(state_for_tests().monitor_scheduled);
}

// Each row breaks display 7 in a different way before it is announced, and expects one shutdown
// request that restores display 1.
TEST_F(PrivacyMac, AddedDisplayThatCannotBeBlackedOutRequestsOneShutdown) {
    struct Row {
        const char* name;
        std::function<void()> fault;  // on display 7, added but not yet announced
        std::string line;
        std::string reason;
    };
    const std::string u7 = uuid(7);
    const std::vector<Row> rows = {
        {"no UUID", [] { dc::set_uuid(7, std::nullopt); },
         "Failed to get UUID for newly added display 7, exiting privacy mode", "Failed to get UUID for newly added display"},
        {"zero capacity", [] { dc::set_capacity(7, 0); },
         "DisplayReconfigurationCallback: Display 7 (UUID: " + u7 + ") has zero gamma table capacity, exiting privacy mode",
         "Newly added display has zero gamma table capacity"},
        {"unreadable", [] { dc::fail_reads(7, 1010); },
         "DisplayReconfigurationCallback: Failed to get gamma table for display 7 (UUID: " + u7 + "), exiting privacy mode",
         "Failed to get gamma table for newly added display"},
        {"read reports no entry", [] { dc::set_reported_count(7, 0); },
         "DisplayReconfigurationCallback: Failed to get gamma table for display 7 (UUID: " + u7 + "), exiting privacy mode",
         "Failed to get gamma table for newly added display"},
        {"blackout fails", [] { dc::fail_writes(7, 1004); },
         "DisplayReconfigurationCallback: Failed to blackout display 7 (UUID: " + u7 + "), exiting privacy mode",
         "Failed to blackout newly added display"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Module state is reset per row because each row ends with a shutdown that has run.
        privacy_mode_mac::reset_for_tests();
        dc::reset();
        add({1});
        ASSERT_TRUE(MacSetPrivacyMode(true));
        // The display is added without an announcement so that the fault can be set before the
        // callback sees it.
        dc::add_display(7, 64, false);
        row.fault();
        log.clear();
        // Announced twice (as from two threads of the display system) before
        // the shutdown runs: one request.
        std::thread([] { dc::notify(7, display::kAddFlag); }).join();
        dc::notify(7, display::kAddFlag);
        EXPECT_EQ(count("Privacy mode shutdown requested: " + row.reason), 1);
        // Each announcement logs its own failure line, but the pending flag lets only the first
        // one request a shutdown.
        EXPECT_EQ(count(row.line), 2);
        EXPECT_TRUE(state_for_tests().shutdown_pending);
        EXPECT_EQ(sys::MainQueue::instance().pending(), 1u);
        // Display 7 shows until the shutdown runs: never answered on meanwhile.
        EXPECT_FALSE(MacSetPrivacyMode(true));
        EXPECT_FALSE(privacy_mode_mac::active());
        EXPECT_TRUE(state_for_tests().privacy_active);
        // Runs the queued shutdown job, which takes no delay.
        advance(0ms);
        EXPECT_EQ(count("Executing deferred privacy mode shutdown"), 1);
        EXPECT_TRUE(unchanged(1));
        EXPECT_FALSE(state_for_tests().shutdown_pending);
        expect_fully_off();
    }
}

// Turning off clears the pending shutdown flag, so the queued job finds nothing to do when it runs
// after privacy mode is on again, and the blackout stays.
TEST_F(PrivacyMac, TurnOffBeforeDeferredShutdownLeavesTheJobNothingToDo) {
    add({1});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::add_display(7, 0);
    ASSERT_TRUE(state_for_tests().shutdown_pending);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_FALSE(state_for_tests().shutdown_pending);
    dc::remove_display(7, false);
    ASSERT_TRUE(MacSetPrivacyMode(true));  // on again before the job runs
    log.clear();
    advance(0ms);
    EXPECT_TRUE(state_for_tests().privacy_active);
    EXPECT_TRUE(black(1));
    EXPECT_EQ(count("Executing deferred privacy mode shutdown"), 0);
}

// A failed restore makes turn-off return false, yet privacy mode still ends and the ColorSync
// restore brings both displays back.
TEST_F(PrivacyMac, FailedRestoreAtTurnOffStillEndsPrivacyModeWithColorSync) {
    add({1, 2});
    ASSERT_TRUE(MacSetPrivacyMode(true));
    dc::fail_writes(1, 1004);
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_EQ(texts(), std::vector<std::string>{"Failed to restore gamma for display (ID: 1, UUID: " + uuid(1) +
                                                ", error: 1004)"});
    EXPECT_TRUE(unchanged(1) && unchanged(2));  // the ColorSync settings came back
    expect_fully_off();

    // A restore whose listing fails is a failure too, never "no longer online".
    dc::fail_writes(1, display::kSuccess);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // When the listing fails at turn-off, each saved UUID gets its own failure line instead of a
    // skip line.
    dc::fail_listing(display::kFailure);
    log.clear();
    EXPECT_FALSE(MacSetPrivacyMode(false));
    dc::fail_listing(display::kSuccess);
    std::vector<std::string> lines;
    for (const auto& u : {uuid(1), uuid(2)})
        lines.push_back("RestoreSavedGamma: Failed to list online displays, cannot restore gamma for UUID " + u);
    std::ranges::sort(lines);  // the saved tables go in UUID order
    EXPECT_EQ(texts(), lines);
    EXPECT_TRUE(unchanged(1) && unchanged(2));
    expect_fully_off();
}

// A call made off the main thread queues itself on the main queue and waits. Nothing changes until
// the main thread runs that queue.
TEST_F(PrivacyMac, CallsOffTheMainThreadRunOnTheMainQueue) {
    add({1});
    auto on = std::async(std::launch::async, [] {
        EXPECT_FALSE(sys::MainQueue::is_main_thread());
        return MacSetPrivacyMode(true);
    });
    // Nothing happens until the main thread serves its queue.
    ASSERT_TRUE(testing_support::wait_until([] { return sys::MainQueue::instance().pending() > 0; }));
    EXPECT_FALSE(black(1));
    sys::MainQueue::instance().run_until_idle();
    EXPECT_TRUE(on.get());
    EXPECT_TRUE(black(1));
    EXPECT_EQ(tc::live_taps().size(), 1u);

    // A display change arriving on another thread meanwhile takes the same lock.
    std::thread([] { dc::add_display(2, 32); }).join();
    EXPECT_TRUE(black(2));

    // The main queue is drained on every poll until the turn-off future is ready, because the call
    // waits on main-queue work.
    auto off = std::async(std::launch::async, [] { return MacSetPrivacyMode(false); });
    ASSERT_TRUE(testing_support::wait_until([&] {
        sys::MainQueue::instance().drain();
        return off.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_TRUE(off.get());
    sys::MainQueue::instance().discard_pending_for_tests();  // the monitor's tick
    expect_fully_off();
}

}  // namespace
