#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace {

TEST(Threads, StackSizeRuleAndRefusedThreads) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t want;
    } cases[] = {
        {std::nullopt, 2u << 20}, {"", 2u << 20},    {"1048576", 1u << 20}, {"4194304", 4u << 20},
        {"12k", 2u << 20},        {"-1", 2u << 20},  {" 5", 2u << 20},      {"99999999999999999999999", 2u << 20},
    };
    for (const auto& c : cases) EXPECT_EQ(vex::stack_size_from(c.value), c.want) << c.value.value_or("<unset>");

    // Shared with the detached thread, which may outlive a failed wait.
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(vex::spawn_detached(
        [seen] {
            pthread_attr_t attr;
            std::size_t size = 0;
            ::pthread_getattr_np(::pthread_self(), &attr);
            ::pthread_attr_getstacksize(&attr, &size);
            ::pthread_attr_destroy(&attr);
            *seen = size;
        },
        3u << 20));
    ASSERT_TRUE(testing_support::wait_until([&] { return *seen != 0; }));
    EXPECT_GE(seen->load(), 3u << 20);

    // More stack than the address space holds: refused, the body never runs.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto refused = vex::spawn_detached([ran] { *ran = true; }, std::size_t{1} << 62);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(*ran);
}

}  // namespace
