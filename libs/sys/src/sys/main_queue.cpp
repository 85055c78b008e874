/*
 * Keeps the process-wide list of main-thread jobs in a map ordered by due time and then by a
 * sequence number taken when the job is queued, so jobs due at the same time run in the order they
 * were queued. Any thread queues jobs through async, after or sync. The main thread runs the due
 * jobs through drain or run_until_idle and sleeps in wait_until_due, which enqueue and wake
 * notify.
 */
#include "sys/main_queue.h"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "base/error.h"

namespace sys {

MainQueue& MainQueue::instance() {
    static MainQueue* q = new MainQueue;  // jobs may be queued during exit
    return *q;
}

// On Linux the first thread's id equals the process id, so the ids of all other threads differ
// from it.
bool MainQueue::is_main_thread() { return gettid() == getpid(); }

void MainQueue::enqueue(Nanos due, Job job) {
    {
        std::lock_guard lock(mutex_);
        // The sequence number breaks ties between equal due times: two async calls made at the
        // same uptime run in the order they were queued.
        jobs_.emplace(Key{due, next_seq_++}, std::move(job));
    }
    changed_.notify_all();
}

void MainQueue::async(Job job) { enqueue(clock().uptime(), std::move(job)); }

void MainQueue::after(Nanos delay, Job job) {
    // Negative delays clamp to zero, so a job is never due before the moment of the call.
    enqueue(clock().uptime() + std::max(delay, Nanos(0)), std::move(job));
}

void MainQueue::sync(Job job) {
    // Running inline here means the main thread never blocks on a job that only it could drain.
    if (is_main_thread()) {
        job();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // A discarded job drops the promise, which ends the wait as well.
    async([job = std::move(job), done = std::move(done)]() mutable {
        job();
        done.set_value();
    });
    finished.wait();
}

std::size_t MainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::optional<Nanos> MainQueue::next_due() const {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    return jobs_.begin()->first.due;
}

std::optional<MainQueue::Job> MainQueue::take_due(Nanos now, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    auto it = jobs_.begin();
    // Only the map's first entry is examined; when it is not yet due, or it was queued at or after
    // the limit, the drain ends at this point.
    if (it->first.due > now || it->first.seq >= limit) return std::nullopt;
    // The job is moved out and erased under the lock, so it runs after the lock is released and
    // can queue further jobs itself.
    Job job = std::move(it->second);
    jobs_.erase(it);
    return job;
}

std::size_t MainQueue::drain() {
    if (!is_main_thread()) vex::die("the main queue is drained off the main thread");
    // Time is fixed at entry, so jobs that become due while this drain runs wait for the next
    // call.
    Nanos now = clock().uptime();
    std::uint64_t limit;
    {
        std::lock_guard lock(mutex_);
        // The counter's value at entry is the limit. If next_seq_ is 7 here, a job queued by a job
        // run in this drain gets 7, fails seq < limit, and waits for the next drain.
        limit = next_seq_;
    }
    std::size_t ran = 0;
    while (auto job = take_due(now, limit)) {
        (*job)();
        ++ran;
    }
    return ran;
}

std::size_t MainQueue::run_until_idle() {
    std::size_t total = 0;
    while (std::size_t ran = drain()) total += ran;
    return total;
}

bool MainQueue::wait_until_due(Nanos timeout) {
    const Nanos deadline = clock().uptime() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        const Nanos now = clock().uptime();
        if (!jobs_.empty() && jobs_.begin()->first.due <= now) return true;
        if (now >= deadline) return false;
        Nanos until = deadline;
        // Sleeps until the earlier of the deadline and the first job's due time, then checks
        // again; enqueue's notify also ends the sleep.
        if (!jobs_.empty()) until = std::min(until, jobs_.begin()->first.due);
        // Real time for the system clock; a virtual clock wakes us on advance.
        changed_.wait_for(lock, until - now);
    }
}

void MainQueue::wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void MainQueue::discard_pending_for_tests() {
    std::map<Key, Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
    // Destroyed unlocked: a job's captures may queue or release platform objects.
}

}  // namespace sys
