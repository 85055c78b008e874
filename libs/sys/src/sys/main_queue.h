// The main dispatch queue and the main run loop: jobs that must run on the
// process's first thread, run only when that thread drains the queue. The
// service never drains it, so what it queues stays queued; the app runner
// drains it in its run loop, tests drain it by hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "sys/clock.h"

namespace sys {

class MainQueue {
public:
    using Job = std::move_only_function<void()>;

    // The process-wide queue; created on first use, never destroyed.
    static MainQueue& instance();

    // True on the process's first thread.
    static bool is_main_thread();

    // Queues a job; returns at once.
    void async(Job job);
    // Queues a job that becomes due `delay` later on the uptime clock.
    void after(Nanos delay, Job job);
    // Runs a job on the main thread and returns when it has run. Called from
    // the main thread it runs inline; from another thread it waits until the
    // main thread drains it (forever when nothing drains the queue), or until
    // the job is discarded.
    void sync(Job job);

    // Jobs queued and not yet run, due or not.
    std::size_t pending() const;
    // Uptime at which the earliest pending job is due.
    std::optional<Nanos> next_due() const;

    // Main thread only. Runs, in order, the jobs due at the call; jobs they
    // queue wait for the next call. Returns how many ran.
    std::size_t drain();
    // Main thread only. Drains until no job is due, including jobs queued
    // meanwhile. Returns how many ran.
    std::size_t run_until_idle();
    // Waits until a job is due or `timeout` has passed on the uptime clock;
    // true when a job is due. The run loop's wait.
    bool wait_until_due(Nanos timeout);
    // Wakes waiters to look at the clock again (it moved).
    void wake();

    // Test control: drops every pending job unrun; their `sync` callers return.
    void discard_pending_for_tests();

private:
    MainQueue() = default;
    void enqueue(Nanos due, Job job);
    // The first job due at `now` and queued before `limit`; unlocked.
    std::optional<Job> take_due(Nanos now, std::uint64_t limit);

    struct Key {
        Nanos due;
        std::uint64_t seq;
        auto operator<=>(const Key&) const = default;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Job> jobs_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace sys
