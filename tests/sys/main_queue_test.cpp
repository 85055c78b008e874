#include "sys/main_queue.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using sys::MainQueue;

class MainQueueTest : public testing::Test {
protected:
    void SetUp() override { q.discard_pending_for_tests(); }
    void TearDown() override { q.discard_pending_for_tests(); }
    MainQueue& q = MainQueue::instance();
    sys::ScopedVirtualClock clock;
    std::vector<std::string> ran;
};

TEST_F(MainQueueTest, AsyncJobsWaitForADrainAndRunInOrder) {
    q.async([&] { ran.push_back("a"); });
    q.async([&] {
        ran.push_back("b");
        q.async([&] { ran.push_back("queued by b"); });
    });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(q.pending(), 2u);

    // A drain runs what was due when it started; b's job waits for the next.
    EXPECT_EQ(q.drain(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q.pending(), 1u);
    EXPECT_EQ(q.run_until_idle(), 1u);
    EXPECT_EQ(ran.back(), "queued by b");
    EXPECT_EQ(q.pending(), 0u);
}

TEST_F(MainQueueTest, DelayedJobsFollowTheVirtualUptimeClock) {
    q.after(100ms, [&] { ran.push_back("100ms"); });
    q.after(50ms, [&] { ran.push_back("50ms"); });
    clock->advance(49ms);
    q.async([&] { ran.push_back("async at 49ms"); });
    EXPECT_EQ(q.next_due(), clock->uptime());

    EXPECT_EQ(q.run_until_idle(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"async at 49ms"}));

    // Sleep stops uptime, so sleeping for an hour makes nothing due.
    clock->sleep(1h);
    EXPECT_EQ(q.run_until_idle(), 0u);

    clock->advance(1ms);
    EXPECT_EQ(q.run_until_idle(), 1u);
    clock->advance(49ms);
    EXPECT_EQ(q.run_until_idle(), 0u);
    clock->advance(1ms);
    EXPECT_EQ(q.run_until_idle(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"async at 49ms", "50ms", "100ms"}));
}

TEST_F(MainQueueTest, SyncRunsInlineOnTheMainThreadAndWaitsElsewhere) {
    ASSERT_TRUE(MainQueue::is_main_thread());
    bool inline_ran = false;
    q.sync([&] { inline_ran = true; });
    EXPECT_TRUE(inline_ran);
    EXPECT_EQ(q.pending(), 0u);

    std::atomic<bool> returned{false};
    std::atomic<bool> on_main{false};
    std::thread other([&] {
        EXPECT_FALSE(MainQueue::is_main_thread());
        q.sync([&] { on_main = MainQueue::is_main_thread(); });
        returned = true;
    });
    ASSERT_TRUE(q.wait_until_due(std::chrono::hours(24)));
    EXPECT_FALSE(returned);
    EXPECT_EQ(q.run_until_idle(), 1u);
    other.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(on_main);
}

TEST_F(MainQueueTest, DiscardingASyncJobReleasesItsCaller) {
    std::thread other([&] { q.sync([&] { ran.push_back("never"); }); });
    ASSERT_TRUE(q.wait_until_due(std::chrono::hours(24)));
    q.discard_pending_for_tests();
    other.join();
    EXPECT_TRUE(ran.empty());
}

TEST_F(MainQueueTest, AdvancingTheClockWakesAWaiterForADelayedJob) {
    q.after(10s, [] {});
    std::thread advancer([&] { clock->advance(10s); });
    // Ten virtual seconds: the waiter wakes on the advance, not on real time.
    EXPECT_TRUE(q.wait_until_due(std::chrono::hours(24)));
    advancer.join();
    EXPECT_EQ(q.drain(), 1u);
}

TEST(MainQueueSystemClock, WaitEndsAtItsTimeoutWhenNothingIsDue) {
    MainQueue::instance().discard_pending_for_tests();
    EXPECT_FALSE(MainQueue::instance().wait_until_due(5ms));
}

}  // namespace
