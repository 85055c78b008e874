// The machine's clocks behind one interface. Every wait of machine control
// and the app runner reads one of them, so tests can swap in a virtual clock
// and advance time instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace sys {

using Nanos = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Time since boot, standing still while the machine sleeps; the clock of
    // delayed main-queue jobs and of pressed-key instants.
    virtual Nanos uptime() const = 0;
    // Monotonic time that keeps counting while the machine sleeps.
    virtual Nanos monotonic() const = 0;
    // Wall-clock time.
    virtual std::chrono::system_clock::time_point wall() const = 0;
};

// The installed clock: the system's, unless a test installed a virtual one.
const Clock& clock();

// The operating system's clocks.
class SystemClock final : public Clock {
public:
    Nanos uptime() const override;
    Nanos monotonic() const override;
    std::chrono::system_clock::time_point wall() const override;
};

// A clock that moves only when told to. Advancing it wakes the main queue so
// that delayed jobs that became due can run.
class VirtualClock final : public Clock {
public:
    // Starts at one hour of uptime, so instants a little in the past exist.
    VirtualClock();

    Nanos uptime() const override;
    Nanos monotonic() const override;
    std::chrono::system_clock::time_point wall() const override;

    // Time passes while the machine is awake: every clock moves.
    void advance(Nanos d);
    // The machine sleeps for `d`: uptime stands still, the others move.
    void sleep(Nanos d);
    void set_wall(std::chrono::system_clock::time_point t);

private:
    mutable std::mutex mutex_;
    Nanos uptime_;
    Nanos monotonic_;
    std::chrono::system_clock::time_point wall_;
};

// Test control: installs a virtual clock for the scope's life and restores the
// previous clock afterwards. Scopes nest; install them from one thread.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

    VirtualClock& operator*() { return *clock_; }
    VirtualClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<const Clock> previous_;
};

}  // namespace sys
