#include "sys/clock.h"

#include <time.h>

#include <atomic>
#include <vector>

#include "sys/main_queue.h"

namespace sys {

namespace {

Nanos read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    // Every clock ever installed stays alive: a thread may still be reading
    // one that a test has just uninstalled.
    std::vector<std::shared_ptr<const Clock>> kept;
};

Installed& installed() {
    static Installed* s = new Installed;  // read by jobs that may run during exit
    return *s;
}

// The current clock is read on every wait: a plain pointer, kept alive by
// `installed`.
std::atomic<const Clock*> current{nullptr};

}  // namespace

const Clock& clock() {
    if (const Clock* c = current.load(std::memory_order_acquire)) return *c;
    auto& s = installed();
    std::lock_guard lock(s.mutex);
    current.store(s.clock.get(), std::memory_order_release);
    return *s.clock;
}

// Linux's CLOCK_MONOTONIC stands still during suspend, CLOCK_BOOTTIME does not.
Nanos SystemClock::uptime() const { return read(CLOCK_MONOTONIC); }
Nanos SystemClock::monotonic() const { return read(CLOCK_BOOTTIME); }
std::chrono::system_clock::time_point SystemClock::wall() const {
    return std::chrono::system_clock::now();
}

VirtualClock::VirtualClock()
    : uptime_(std::chrono::hours(1)),
      monotonic_(std::chrono::hours(1)),
      wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) {}

Nanos VirtualClock::uptime() const { std::lock_guard l(mutex_); return uptime_; }
Nanos VirtualClock::monotonic() const { std::lock_guard l(mutex_); return monotonic_; }
std::chrono::system_clock::time_point VirtualClock::wall() const {
    std::lock_guard l(mutex_);
    return wall_;
}

void VirtualClock::advance(Nanos d) {
    {
        std::lock_guard l(mutex_);
        uptime_ += d;
        monotonic_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    MainQueue::instance().wake();
}

void VirtualClock::sleep(Nanos d) {
    {
        std::lock_guard l(mutex_);
        monotonic_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    MainQueue::instance().wake();
}

void VirtualClock::set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mutex_);
    wall_ = t;
}

ScopedVirtualClock::ScopedVirtualClock() : clock_(std::make_shared<VirtualClock>()) {
    auto& s = installed();
    std::lock_guard lock(s.mutex);
    s.kept.push_back(clock_);
    previous_ = std::exchange(s.clock, clock_);
    current.store(clock_.get(), std::memory_order_release);
}

ScopedVirtualClock::~ScopedVirtualClock() {
    {
        auto& s = installed();
        std::lock_guard lock(s.mutex);
        s.clock = previous_;
        current.store(previous_.get(), std::memory_order_release);
    }
    MainQueue::instance().wake();
}

}  // namespace sys
