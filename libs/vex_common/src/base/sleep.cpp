#include "base/sleep.h"

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace vex_common {

std::chrono::nanoseconds sleep_duration(float seconds) {
    if (seconds < 0.0f) vex::die("cannot convert float seconds to Duration: value is negative");
    // 2^64 seconds and above, infinity and NaN (which fails every comparison).
    if (!(seconds < 18446744073709551616.0f))
        vex::die("cannot convert float seconds to Duration: value is either too big or NaN");
    const double ns = static_cast<double>(seconds) * 1e9;
    // The timer counts in signed 64-bit nanoseconds (about 292 years); longer
    // valid pauses wait that long.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    if (ns >= kMax) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

boost::asio::awaitable<void> sleep(float seconds) {
    auto duration = sleep_duration(seconds);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vex_common
