#include "base/sleep.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(Sleep, DurationAtNanosecondPrecision) {
    const std::pair<float, std::int64_t> cases[] = {
        {1.5f, 1'500'000'000}, {0.3f, 300'000'011}, {0.0f, 0}, {-0.0f, 0}, {2.0e-9f, 2}, {86400.0f, 86'400'000'000'000},
    };
    for (const auto& [seconds, ns] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_NEAR(static_cast<double>(vex_common::sleep_duration(seconds).count()), static_cast<double>(ns), 1.0);
    }
    // Valid but beyond the timer's range: a very long wait, never a wrap-around.
    EXPECT_GT(vex_common::sleep_duration(1.8e19f).count(), std::int64_t{1} << 61);
}

TEST(SleepDeathTest, BadValuesEndTheProcess) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, const char*> cases[] = {
        {-1.0f, "cannot convert float seconds to Duration: value is negative"},
        {-inf, "cannot convert float seconds to Duration: value is negative"},
        {std::nanf(""), "cannot convert float seconds to Duration: value is either too big or NaN"},
        {inf, "cannot convert float seconds to Duration: value is either too big or NaN"},
        {18446744073709551616.0f, "cannot convert float seconds to Duration: value is either too big or NaN"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_DEATH(vex_common::sleep_duration(seconds), text);
    }
}

TEST(Sleep, CompletesAfterTheTimeOnTheRuntimeTimer) {
    boost::asio::io_context io;
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed{};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await vex_common::sleep(0.3f);
            elapsed = std::chrono::steady_clock::now() - start;
            done = true;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1300));
}

}  // namespace
