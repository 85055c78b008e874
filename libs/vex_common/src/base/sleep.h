// An asynchronous pause on the caller's Boost.Asio executor.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vex_common {

// The pause for `seconds` at nanosecond precision. A negative value, NaN or a
// value of 2^64 seconds or more is a broken invariant and ends the process.
std::chrono::nanoseconds sleep_duration(float seconds);

// Completes after `seconds` on the runtime's timer.
boost::asio::awaitable<void> sleep(float seconds);

}  // namespace vex_common
