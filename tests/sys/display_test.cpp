/*
 * Tests the display layer's listing, UUIDs, gamma transfer tables and reconfiguration callbacks,
 * driven through the control namespace, which adds and removes displays, injects failures and
 * chooses how notices are delivered. The fixture resets that shared state before and after each
 * test. The count and list helpers follow a two-call pattern: a call with no room reports how many
 * displays there are, and a call with a buffer fills at most its size and reports how many it
 * wrote, which list uses to trim its vector.
 */
#include "sys/display.h"
#include "sys/main_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace display = sys::display;
namespace control = sys::display::control;
using display::DisplayId;

class Displays : public ::testing::Test {
protected:
    void SetUp() override { control::reset(); }
    void TearDown() override { control::reset(); }

    static std::vector<DisplayId> list(std::uint32_t capacity) {
        std::vector<DisplayId> ids(capacity);
        std::uint32_t count = 0;
        EXPECT_EQ(display::online_display_list(ids, count), display::kSuccess);
        ids.resize(count);
        return ids;
    }
    static std::uint32_t count() {
        // Preset to 99 so a call that leaves n untouched would show up.
        std::uint32_t n = 99;
        EXPECT_EQ(display::online_display_list({}, n), display::kSuccess);
        return n;
    }
};

TEST_F(Displays, ListingCountsFillsInOrderAndFails) {
    EXPECT_EQ(count(), 0u);
    // Displays are listed in the order added, not sorted by id.
    for (DisplayId id : {5u, 2u, 9u}) control::add_display(id);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(list(3), (std::vector<DisplayId>{5, 2, 9}));
    EXPECT_EQ(list(2), (std::vector<DisplayId>{5, 2}));  // never more than the room given

    // The list changes between the count call and the fill call.
    control::set_listing_hook([](bool count_call) {
        // The hook gets true for the count call and false for the fill call, so removing display 2
        // only before the fill makes the counted and filled numbers differ.
        if (!count_call) control::remove_display(2, false);
    });
    EXPECT_EQ(count(), 3u);
    // The fill reports the two displays actually present, not the three counted.
    EXPECT_EQ(list(3), (std::vector<DisplayId>{5, 9}));
    control::set_listing_hook(nullptr);

    // With a count of 1, one listing call succeeds before calls return the code; setting kSuccess
    // lifts the failure.
    control::fail_listing(display::kFailure, 1);
    EXPECT_EQ(count(), 2u);
    std::uint32_t n = 0;
    EXPECT_EQ(display::online_display_list({}, n), display::kFailure);
    control::fail_listing(display::kSuccess);
    EXPECT_EQ(count(), 2u);
}

// Display 1 gets a default UUID and 256 entries of capacity; display 2 has capacity 0 and its UUID
// cleared; the unknown id 3 gives nullopt and 0 rather than an error.
TEST_F(Displays, UuidsAndCapacity) {
    control::add_display(1);
    control::add_display(2, 0);
    control::set_uuid(2, std::nullopt);
    EXPECT_EQ(display::uuid_text(1), control::default_uuid(1));
    EXPECT_EQ(display::uuid_text(2), std::nullopt);
    EXPECT_EQ(display::uuid_text(3), std::nullopt);
    EXPECT_EQ(display::gamma_table_capacity(1), 256u);
    EXPECT_EQ(display::gamma_table_capacity(2), 0u);
    EXPECT_EQ(display::gamma_table_capacity(3), 0u);
    // Default UUIDs differ between display ids.
    EXPECT_NE(control::default_uuid(1), control::default_uuid(2));
}

TEST_F(Displays, TransferTablesReadWriteAndColorSyncRestore) {
    control::add_display(1, 8);
    const display::Table profile = control::color_sync_table(1, 8);
    EXPECT_NE(profile.red, profile.green);  // channels differ, so a mix-up shows

    std::vector<float> r(8), g(8), b(8);
    std::uint32_t n = 0;
    // A read with room for 8 returns the ColorSync table of display 1 and a count of 8.
    ASSERT_EQ(display::get_transfer_by_table(1, 8, r.data(), g.data(), b.data(), n), display::kSuccess);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ((display::Table{r, g, b}), profile);

    // A read never writes past the room given, whatever count it reports.
    std::vector<float> small(4, -1.0f);
    // The reported count of 1000 comes back in n as is; one buffer serves all three channels, so
    // any channel writing a fourth entry would change small[3].
    control::set_reported_count(1, 1000);
    ASSERT_EQ(display::get_transfer_by_table(1, 3, small.data(), small.data(), small.data(), n), display::kSuccess);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(small[3], -1.0f);
    control::set_reported_count(1, std::nullopt);

    std::vector<float> zeros(8, 0.0f);
    // A size of 9 is over display 1's capacity of 8, and display 7 does not exist; both are
    // illegal arguments.
    EXPECT_EQ(display::set_transfer_by_table(1, 9, zeros.data(), zeros.data(), zeros.data()),
              display::kIllegalArgument);
    EXPECT_EQ(display::set_transfer_by_table(7, 1, zeros.data(), zeros.data(), zeros.data()),
              display::kIllegalArgument);
    ASSERT_EQ(display::set_transfer_by_table(1, 8, zeros.data(), zeros.data(), zeros.data()), display::kSuccess);
    // An all-zero table blacks the display out; writes counts the one set that went through.
    EXPECT_TRUE(control::current_table(1).black());
    EXPECT_EQ(control::writes(1), 1);

    // The next two writes to display 1 return the injected code and leave the black table in
    // place.
    control::fail_writes(1, 1004, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(display::set_transfer_by_table(1, 8, r.data(), g.data(), b.data()), 1004);
    EXPECT_TRUE(control::current_table(1).black());
    // After the two failures writing works again, and a 2-entry write leaves a 2-entry current
    // table.
    EXPECT_EQ(display::set_transfer_by_table(1, 2, r.data(), g.data(), b.data()), display::kSuccess);
    EXPECT_EQ(control::current_table(1).size(), 2u);

    // Reads fail on their own switch, apart from writes.
    control::fail_reads(1, display::kFailure);
    EXPECT_EQ(display::get_transfer_by_table(1, 8, r.data(), g.data(), b.data(), n), display::kFailure);

    // Restoring puts display 1 back on its profile table whatever was written since, and counts
    // one restore.
    display::restore_color_sync_settings();
    EXPECT_EQ(control::current_table(1), profile);
    EXPECT_EQ(control::color_sync_restores(), 1);

    ASSERT_EQ(display::set_transfer_by_table(1, 8, zeros.data(), zeros.data(), zeros.data()), display::kSuccess);
    // undo_blackout also returns a blacked-out display to its profile.
    control::undo_blackout(1);
    EXPECT_EQ(control::current_table(1), profile);
}

// Holds each callback's display id and flags, and the thread of the latest call.
struct Seen {
    std::vector<std::pair<DisplayId, std::uint32_t>> calls;
    std::thread::id thread;
};

void record(DisplayId id, std::uint32_t flags, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->calls.emplace_back(id, flags);
    seen->thread = std::this_thread::get_id();
}

// Unregisters itself from inside its own call, then counts the call.
void remove_self(DisplayId, std::uint32_t, void* user) {
    display::remove_reconfiguration_callback(&remove_self, user);
    ++*static_cast<int*>(user);
}

TEST_F(Displays, ReconfigurationCallbacksCarryFlagsOnTheChosenThread) {
    Seen seen;
    ASSERT_EQ(display::register_reconfiguration_callback(&record, &seen), display::kSuccess);
    // Registering the same function and user pointer twice keeps a single entry.
    ASSERT_EQ(display::register_reconfiguration_callback(&record, &seen), display::kSuccess);
    EXPECT_EQ(control::callback_count(), 1u);

    // Each change made on this other thread sends a begin-configuration notice and then one naming
    // the change (add, set mode, remove); the blackout write sends none.
    std::thread([] {
        control::add_display(4, 4);
        std::vector<float> zeros(4, 0.0f);
        display::set_transfer_by_table(4, 4, zeros.data(), zeros.data(), zeros.data());
        control::change_mode(4);
        control::remove_display(4);
    }).join();
    using F = std::pair<DisplayId, std::uint32_t>;
    EXPECT_EQ(seen.calls, (std::vector<F>{{4, display::kBeginConfigurationFlag}, {4, display::kAddFlag},
                                          {4, display::kBeginConfigurationFlag}, {4, display::kSetModeFlag},
                                          {4, display::kBeginConfigurationFlag}, {4, display::kRemoveFlag}}));
    // In the default delivery the callbacks do not run on the test's thread.
    EXPECT_NE(seen.thread, std::this_thread::get_id());

    // A callback may unregister itself while being called.
    int calls = 0;
    display::register_reconfiguration_callback(&remove_self, &calls);
    control::notify(1, display::kSetModeFlag);
    // The second notice finds remove_self already gone, so calls stays 1.
    control::notify(1, display::kSetModeFlag);
    EXPECT_EQ(calls, 1);

    // Delivered as main-queue jobs: nothing arrives until the main thread
    // serves its queue.
    seen.calls.clear();
    control::set_delivery(control::Delivery::MainQueue);
    std::thread([] { control::add_display(6, 4); }).join();
    // The display was added, but no callback has run yet.
    EXPECT_TRUE(seen.calls.empty());
    // Serving the main queue on this thread delivers both notices here, so the recorded thread is
    // the test's own.
    sys::MainQueue::instance().run_until_idle();
    EXPECT_EQ(seen.calls, (std::vector<F>{{6, display::kBeginConfigurationFlag}, {6, display::kAddFlag}}));
    EXPECT_EQ(seen.thread, std::this_thread::get_id());

    // Removal matches on the function and user pointer; one call clears the single registration
    // made earlier.
    display::remove_reconfiguration_callback(&record, &seen);
    EXPECT_EQ(control::callback_count(), 0u);
}

// By default a mode change restores a blacked-out display before the set-mode notice, so the
// callback sees a table that is not black; with false as the second argument the notice sees it
// still black.
TEST_F(Displays, ModeChangeUndoesBlackoutBeforeTheNotice) {
    control::add_display(3, 4);
    std::vector<float> zeros(4, 0.0f);
    display::set_transfer_by_table(3, 4, zeros.data(), zeros.data(), zeros.data());
    // Static so the lambda can write it without a capture and still convert to a plain function
    // pointer; atomic since notices may come from another thread.
    static std::atomic<bool> black_at_notice;
    display::register_reconfiguration_callback(
        [](DisplayId id, std::uint32_t flags, void*) {
            if (flags == display::kSetModeFlag) black_at_notice = control::current_table(id).black();
        },
        nullptr);
    // Preset to true so a missing notice fails the check below.
    black_at_notice = true;
    control::change_mode(3);
    EXPECT_FALSE(black_at_notice);

    display::set_transfer_by_table(3, 4, zeros.data(), zeros.data(), zeros.data());
    control::change_mode(3, false);
    EXPECT_TRUE(black_at_notice);
}

}  // namespace
