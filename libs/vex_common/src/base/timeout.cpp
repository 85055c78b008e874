/*
 * Gives the steady-clock time point timeout_ms from now, or none when the milliseconds left before
 * the clock's maximum cannot hold it.
 */
#include "base/timeout.h"

namespace vex {

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::milliseconds(timeout_ms);
}

}  // namespace vex
